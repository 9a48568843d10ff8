#include "sim_instrument.h"

#include "resource_names.h"
#include "text_value.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

// SCPI instruments keep a short error queue and say so when it overflows.
constexpr std::size_t kErrorQueueLength = 16;
constexpr std::string_view kNoError = "+0,\"No error\"\n";
// The error texts carry their own line feed, because they are sent as answers unchanged.
constexpr std::string_view kUndefinedHeader = "-113,\"Undefined header\"\n";
constexpr std::string_view kQueueOverflow = "-350,\"Queue overflow\"\n";
constexpr std::string_view kDataStale = "-230,\"Data corrupt or stale\"\n";

// Bits of the status byte. summary sets the first three; kRequestService is added by serialPoll
// and *STB?, which give it different meanings.
constexpr std::uint8_t kErrorAvailable = 0x04;
constexpr std::uint8_t kMessageAvailable = 0x10;
constexpr std::uint8_t kEventSummary = 0x20;
constexpr std::uint8_t kRequestService = 0x40;
// Standard event status register bits.
constexpr std::uint8_t kOperationComplete = 0x01;
constexpr std::uint8_t kExecutionError = 0x10;
constexpr std::uint8_t kCommandError = 0x20;

constexpr std::array<std::string_view, 4> kErrorQueries{"SYST:ERR?", "SYSTEM:ERROR?",
                                                        "SYST:ERR:NEXT?", "SYSTEM:ERROR:NEXT?"};

// Same instrument, same readings in every run, so failures can be reproduced.
std::uint32_t seedFrom(std::string_view name)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    // Zero must not be a seed: the shifts and XORs in measure would turn it into zero for ever.
    return hash == 0 ? 1 : hash;
}

// "+1.23456E+00": the way SCPI instruments write readings, whatever the process's locale.
std::string scientific(double value, int digits)
{
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::scientific, digits);
    std::string out(text.data(), result.ptr);
    for (char& c : out) {
        if (c == 'e') {
            c = 'E';
        }
    }
    // to_chars writes a minus sign but no plus, so the plus is added here.
    if (out.front() != '-') {
        out.insert(out.begin(), '+');
    }
    return out;
}

// "*SRE 16" and the like: a register value, 0 to 255.
std::optional<std::uint8_t> registerValue(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty argument fails too, so "*SRE" with no number is an error and not a zero.
    if (error != std::errc() || end != text.data() + text.size() || value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace

SimInstrument::SimInstrument(InstrumentConfig config, std::chrono::milliseconds defaultTimeout)
    : m_config(std::move(config)), m_timeout(m_config.timeout.value_or(defaultTimeout)),
      m_noise(seedFrom(m_config.resourceName))
{
    // With no delay *OPC completes at once, so no thread is started and guard has nothing to lock.
    if (m_config.completionDelay.count() > 0) {
        m_completer =
            std::jthread([this](std::stop_token stop) { completeOperations(std::move(stop)); });
    }
}

SimInstrument::Held SimInstrument::guard()
{
    // The calls come one at a time (the core gives each instrument's I/O one turn), so only an
    // instrument with a thread of its own needs its lock.
    return m_completer.joinable() ? Held(m_mutex) : Held();
}

// Follows the remote/local state. GoToLocal leaves REN asserted, so the next message makes the
// instrument remote again; dropping REN clears everything.
void SimInstrument::remote(RemoteRequest request)
{
    const Held held = guard();
    switch (request) {
    case RemoteRequest::AssertRen:
        m_renAsserted = true;
        break;
    case RemoteRequest::DeassertRen:
        m_renAsserted = false;
        m_remote = false;
        m_localLockout = false;
        break;
    case RemoteRequest::GoToLocal:
        m_remote = false;
        break;
    case RemoteRequest::LocalLockout:
        // Lockout takes hold only while REN is asserted; without it the request leaves lockout
        // off.
        m_localLockout = m_renAsserted;
        break;
    }
}

void SimInstrument::receive(std::string_view bytes, bool endOfMessage)
{
    const Held held = guard();
    m_remote = m_remote || m_renAsserted;
    // A line feed ends a command; so does END, after whatever came before it. What comes
    // without either waits for the rest of its message. Most messages come whole, in one write
    // with END, and are taken as they are.
    const bool whole = m_receiving.empty() && endOfMessage;
    if (!whole) {
        m_receiving += bytes;
    }
    // rest may view m_receiving, so that string must stay unchanged until the erase below.
    std::string_view rest = whole ? bytes : std::string_view(m_receiving);
    // "A\nB" without END executes A and keeps "B" for the next call; with END it executes both.
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        execute(trimmed(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    if (endOfMessage) {
        execute(trimmed(rest));
        rest = {};
    }
    if (!whole) {
        // Drops what was executed and keeps the unfinished tail, which is empty after END.
        m_receiving.erase(0, m_receiving.size() - rest.size());
    }
    // Runs once after all the commands, so a condition that comes and goes within one call
    // requests no service.
    updateStatus();
}

std::optional<SimInstrument::Answer> SimInstrument::takeAnswer(std::size_t maxChars)
{
    const Held held = guard();
    if (m_answers.empty()) {
        return std::nullopt;
    }
    // A long answer read in pieces is not moved up at each piece: that made reading it in
    // pieces take time growing with the square of its length.
    std::string& front = m_answers.front();
    if (front.size() - m_frontTaken > maxChars) {
        Answer part{front.substr(m_frontTaken, maxChars), false};
        m_frontTaken += maxChars;
        return part;
    }
    Answer whole{m_frontTaken == 0 ? std::move(front) : front.substr(m_frontTaken), true};
    m_frontTaken = 0;
    m_answers.pop_front();
    updateStatus();
    return whole;
}

// Works the byte out afresh from the queues and registers: one queued error and one waiting answer
// give 0x04 | 0x10 = 0x14.
std::uint8_t SimInstrument::summary() const
{
    return static_cast<std::uint8_t>((m_errors.empty() ? 0 : kErrorAvailable) |
                                     (m_answers.empty() ? 0 : kMessageAvailable) |
                                     ((m_eventStatus & m_eventEnable) != 0 ? kEventSummary : 0));
}

// Requests service when an enabled bit appears, not while it stays. After "*SRE 16" the first
// waiting answer raises a request, and a second one beside it raises none; once the queue is
// empty, the next answer can request again. Call it after any change to what summary reads.
void SimInstrument::updateStatus()
{
    if (m_serviceEnable == 0 && !m_requestReason && !m_requestPending) {
        return; // nothing enabled to request service, as for most messages
    }
    const bool reason = (summary() & m_serviceEnable) != 0;
    if (reason && !m_requestReason) {
        m_requestPending = true;
        // Sinks are called with the mutex held, and std::mutex is not recursive, so
        // serviceRequested must not call watch or unwatch.
        const std::lock_guard<std::mutex> watchers(m_watchMutex);
        for (ServiceRequestSink* sink : m_watchers) {
            sink->serviceRequested();
        }
    } else if (!reason) {
        // When the reason goes away, a request nobody has polled is withdrawn.
        m_requestPending = false;
    }
    m_requestReason = reason;
}

// Reading ends the request but not its reason: with an answer waiting under "*SRE 16", the first
// poll gives 0x50 and the next 0x10.
std::uint8_t SimInstrument::serialPoll()
{
    const Held held = guard();
    const auto statusByte =
        static_cast<std::uint8_t>(summary() | (m_requestPending ? kRequestService : 0));
    m_requestPending = false;
    return statusByte;
}

void SimInstrument::watch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> held(m_watchMutex);
    // A sink already registered is not added again, so one unwatch is enough to remove it.
    if (std::find(m_watchers.begin(), m_watchers.end(), sink) == m_watchers.end()) {
        m_watchers.push_back(sink);
    }
}

// Waits for a notification in progress, so the sink is not called once this returns.
void SimInstrument::unwatch(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> held(m_watchMutex);
    std::erase(m_watchers, sink);
}

// Needs no updateStatus, as a kept reading changes no status bit.
void SimInstrument::trigger()
{
    const Held held = guard();
    latchReading();
}

void SimInstrument::latchReading()
{
    // An instrument with nothing to measure still takes the trigger; it has no reading to keep.
    if (!m_config.measurements.empty()) {
        // Takes the first configured measurement, and uses up one step of the noise sequence as a
        // query would.
        m_triggeredReading = measure(m_config.measurements.front());
    }
}

void SimInstrument::clear()
{
    const Held held = guard();
    m_answers.clear();
    m_frontTaken = 0;
    m_receiving.clear();
    updateStatus();
}

// The body of the instrument's thread: sleeps until an *OPC is due, then sets the
// operation-complete bit. It holds m_mutex except during the waits, which release it so that other
// calls can get in.
void SimInstrument::completeOperations(std::stop_token stop)
{
    Held held(m_mutex);
    while (!stop.stop_requested()) {
        if (!m_completionDue) {
            m_completionChanged.wait(held, stop, [this] { return m_completionDue.has_value(); });
            continue;
        }
        // Copied so the wait below can tell whether *CLS removed the due time or another *OPC
        // replaced it.
        const auto due = *m_completionDue;
        if (m_completionChanged.wait_until(
                held, stop, due, [&] { return !m_completionDue || *m_completionDue != due; })) {
            continue; // cleared or moved by a later command
        }
        // The wait returns false for a stop as well as for the time running out, so a stop must be
        // ruled out before the operation counts as complete.
        if (stop.stop_requested()) {
            return;
        }
        m_completionDue.reset();
        m_eventStatus |= kOperationComplete;
        updateStatus();
    }
}

// A cheap test on two characters that spares most messages the comparisons in commonCommand. A new
// common command with another first letter must be added here, or it would never get there.
bool SimInstrument::mayBeCommonCommand(std::string_view command)
{
    // The common commands this instrument has all begin "*C", "*E", "*O", "*S" or "*T" (*IDN?
    // is an answer like any other).
    if (command.size() < 4 || command[0] != '*') {
        return false;
    }
    switch (command[1]) {
    case 'C':
    case 'E':
    case 'O':
    case 'S':
    case 'T':
    case 'c':
    case 'e':
    case 'o':
    case 's':
    case 't':
        return true;
    default:
        return false;
    }
}

// Carries out a common command and returns true, or returns false to let execute go on. "*OPC?" is
// one that comes back false, and answer replies to it.
bool SimInstrument::commonCommand(std::string_view command)
{
    std::size_t space = 0;
    while (space < command.size() && command[space] != ' ' && command[space] != '\t') {
        ++space;
    }
    // "*SRE 16" splits into "*SRE" and "16"; without an argument the second part is empty.
    const std::string_view header = command.substr(0, space);
    const std::string_view argument = trimmed(command.substr(space));
    // Stores the value without the ignored bits: "*SRE 255" leaves 255 - 64 = 191. A bad value
    // such as 300 changes nothing in the register and queues an error.
    const auto setRegister = [&](std::uint8_t& target, std::uint8_t ignored) {
        if (const auto value = registerValue(argument)) {
            target = static_cast<std::uint8_t>(*value & ~ignored);
        } else {
            m_eventStatus |= kExecutionError;
            queueError("-222,\"Data out of range\"\n");
        }
    };
    if (equalsIgnoringCase(header, "*CLS")) {
        // Event registers and queues, but not the answers waiting; a pending *OPC is dropped.
        m_errors.clear();
        m_eventStatus = 0;
        m_completionDue.reset();
        // Wakes the thread, which would otherwise sleep on until the time just dropped.
        m_completionChanged.notify_all();
    } else if (equalsIgnoringCase(header, "*TRG")) {
        latchReading();
    } else if (equalsIgnoringCase(header, "*SRE")) {
        setRegister(m_serviceEnable, kRequestService); // bit 6 cannot be enabled
    } else if (equalsIgnoringCase(header, "*ESE")) {
        setRegister(m_eventEnable, 0);
    } else if (equalsIgnoringCase(header, "*OPC")) {
        if (m_config.completionDelay.count() == 0) {
            m_eventStatus |= kOperationComplete;
        } else {
            // A second *OPC before the first is done replaces its due time, so the bit is set
            // once, at the later time.
            m_completionDue = std::chrono::steady_clock::now() + m_config.completionDelay;
            m_completionChanged.notify_all();
        }
    } else if (equalsIgnoringCase(header, "*SRE?")) {
        m_answers.push_back(std::to_string(m_serviceEnable) + "\n");
    } else if (equalsIgnoringCase(header, "*ESE?")) {
        m_answers.push_back(std::to_string(m_eventEnable) + "\n");
    } else if (equalsIgnoringCase(header, "*ESR?")) {
        m_answers.push_back(std::to_string(m_eventStatus) + "\n");
        // Reading this register clears it, so the answer is made first.
        m_eventStatus = 0;
    } else if (equalsIgnoringCase(header, "*STB?")) {
        // Bit 6 read this way is the summary (MSS), and reading it ends no request.
        const std::uint8_t bits = summary();
        const bool master = (bits & m_serviceEnable) != 0;
        m_answers.push_back(std::to_string(bits | (master ? kRequestService : 0)) + "\n");
    } else {
        return false;
    }
    return true;
}

// Runs the commands of one message in order. "*CLS;MEAS:VOLT?" clears the status and then queues a
// reading.
void SimInstrument::execute(std::string_view message)
{
    // Commands in one message are separated by semicolons. Most messages are one command that
    // is no common command, and go straight on.
    while (!message.empty()) {
        const std::size_t end = message.find(';');
        const std::string_view command =
            end == std::string_view::npos ? message : trimmed(message.substr(0, end));
        message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
        if (command.empty()) {
            continue;
        }
        const bool query = command.find('?') != std::string_view::npos;
        if (query) {
            // Counts every query, common ones too, and is reset by neither *CLS nor clear.
            ++m_queriesSeen;
            if (m_config.silent ||
                (m_config.silentAfter && m_queriesSeen > *m_config.silentAfter)) {
                // A query met with silence is not carried out either: a silent "*ESR?" leaves the
                // register as it was.
                continue;
            }
        }
        // Common commands come first, so a configured reply cannot replace "*STB?" or the others
        // handled there. Any other command without a question mark is accepted with no effect and
        // no error.
        if ((mayBeCommonCommand(command) && commonCommand(command)) || !query) {
            continue;
        }
        if (equalsIgnoringCase(command, "FETC?") || equalsIgnoringCase(command, "FETCH?")) {
            fetch();
        } else if (auto reply = answer(command)) {
            m_answers.push_back(std::move(*reply));
        } else {
            // Just unanswered queries get here, so an unknown setting command never queues this
            // error.
            m_eventStatus |= kCommandError;
            queueError(std::string(kUndefinedHeader));
        }
    }
}

// Configured replies are tried first, so they can override "*IDN?", "*OPC?", the error queries and
// measurements. nullopt means that the instrument does not know the query.
std::optional<std::string> SimInstrument::answer(std::string_view query)
{
    for (const auto& [configured, reply] : m_config.replies) {
        if (equalsIgnoringCase(query, configured)) {
            return reply;
        }
    }
    if (equalsIgnoringCase(query, "*IDN?")) {
        return m_config.idn;
    }
    if (equalsIgnoringCase(query, "*OPC?")) {
        return "1\n";
    }
    for (const std::string_view errorQuery : kErrorQueries) {
        if (equalsIgnoringCase(query, errorQuery)) {
            if (m_errors.empty()) {
                return std::string(kNoError);
            }
            // Reading an error removes it, oldest first, so repeated queries empty the queue.
            std::string oldest = std::move(m_errors.front());
            m_errors.pop_front();
            return oldest;
        }
    }
    for (const Measurement& measurement : m_config.measurements) {
        if (equalsIgnoringCase(query, measurement.query)) {
            return measure(measurement);
        }
    }
    return std::nullopt;
}

// All of an instrument's measurements draw on one noise sequence, so a reading depends on how many
// were taken before it. At the largest m_noise unit is 1 and the reading is nominal plus spread.
std::string SimInstrument::measure(const Measurement& measurement)
{
    // xorshift32: cheap, deterministic noise in [-1, 1].
    m_noise ^= m_noise << 13;
    m_noise ^= m_noise >> 17;
    m_noise ^= m_noise << 5;
    const double unit = static_cast<double>(m_noise) / 4294967295.0 * 2.0 - 1.0;
    return scientific(measurement.nominal + measurement.spread * unit, measurement.digits) + "\n";
}

void SimInstrument::fetch()
{
    if (m_triggeredReading) {
        // Sends a copy, so repeated fetches give the same reading until the next trigger.
        m_answers.push_back(*m_triggeredReading);
    } else {
        m_eventStatus |= kExecutionError;
        queueError(std::string(kDataStale));
    }
}

// Holds 15 errors and puts the overflow notice in the 16th place. Later errors are dropped until a
// query or *CLS makes room.
void SimInstrument::queueError(std::string error)
{
    if (m_errors.size() + 1 >= kErrorQueueLength) {
        if (m_errors.size() + 1 == kErrorQueueLength) {
            m_errors.emplace_back(kQueueOverflow);
        }
        return;
    }
    m_errors.push_back(std::move(error));
}
