#include "sim_instrument.h"

#include "resource_names.h"
#include "text_value.h"

#include <array>
#include <charconv>

namespace {

// SCPI instruments keep a short error queue and say so when it overflows.
constexpr std::size_t kErrorQueueLength = 16;
constexpr std::string_view kNoError = "+0,\"No error\"\n";
constexpr std::string_view kUndefinedHeader = "-113,\"Undefined header\"\n";
constexpr std::string_view kQueueOverflow = "-350,\"Queue overflow\"\n";
constexpr std::string_view kDataStale = "-230,\"Data corrupt or stale\"\n";

constexpr std::uint8_t kErrorAvailable = 0x04;
constexpr std::uint8_t kMessageAvailable = 0x10;

constexpr std::array<std::string_view, 4> kErrorQueries{"SYST:ERR?", "SYSTEM:ERROR?",
                                                        "SYST:ERR:NEXT?", "SYSTEM:ERROR:NEXT?"};

// Same instrument, same readings in every run, so failures can be reproduced.
std::uint32_t seedFrom(std::string_view name)
{
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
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
    if (out.front() != '-') {
        out.insert(out.begin(), '+');
    }
    return out;
}

} // namespace

SimInstrument::SimInstrument(InstrumentConfig config, std::chrono::milliseconds defaultTimeout)
    : m_config(std::move(config)), m_timeout(m_config.timeout.value_or(defaultTimeout)),
      m_noise(seedFrom(m_config.resourceName))
{
}

void SimInstrument::remote(RemoteRequest request)
{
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
        m_localLockout = m_renAsserted;
        break;
    }
}

void SimInstrument::receive(std::string_view bytes, bool endOfMessage)
{
    m_remote = m_remote || m_renAsserted;
    // A line feed ends a command; so does END, after whatever came before it. What comes
    // without either waits for the rest of its message. Most messages come whole, in one write
    // with END, and are taken as they are.
    const bool whole = m_receiving.empty() && endOfMessage;
    if (!whole) {
        m_receiving += bytes;
    }
    std::string_view rest = whole ? bytes : std::string_view(m_receiving);
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        execute(trimmed(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    if (endOfMessage) {
        execute(trimmed(rest));
        rest = {};
    }
    if (!whole) {
        m_receiving.erase(0, m_receiving.size() - rest.size());
    }
}

std::optional<SimInstrument::Answer> SimInstrument::takeAnswer(std::size_t maxChars)
{
    if (m_answers.empty()) {
        return std::nullopt;
    }
    std::string& front = m_answers.front();
    if (front.size() > maxChars) {
        Answer part{front.substr(0, maxChars), false};
        front.erase(0, maxChars);
        return part;
    }
    Answer whole{std::move(front), true};
    m_answers.pop_front();
    return whole;
}

std::uint8_t SimInstrument::statusByte() const
{
    return static_cast<std::uint8_t>((m_errors.empty() ? 0 : kErrorAvailable) |
                                     (m_answers.empty() ? 0 : kMessageAvailable));
}

void SimInstrument::trigger()
{
    // An instrument with nothing to measure still takes the trigger; it has no reading to keep.
    if (!m_config.measurements.empty()) {
        m_triggeredReading = measure(m_config.measurements.front());
    }
}

void SimInstrument::clear()
{
    m_answers.clear();
    m_receiving.clear();
}

void SimInstrument::execute(std::string_view command)
{
    if (command.empty()) {
        return;
    }
    if (command.find('?') == std::string_view::npos) {
        if (equalsIgnoringCase(command, "*CLS")) {
            m_errors.clear();
        } else if (equalsIgnoringCase(command, "*TRG")) {
            trigger();
        }
        return;
    }
    ++m_queriesSeen;
    if (m_config.silent || (m_config.silentAfter && m_queriesSeen > *m_config.silentAfter)) {
        return;
    }
    if (equalsIgnoringCase(command, "FETC?") || equalsIgnoringCase(command, "FETCH?")) {
        fetch();
        return;
    }
    if (auto reply = answer(command)) {
        m_answers.push_back(std::move(*reply));
    } else {
        queueError(std::string(kUndefinedHeader));
    }
}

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
    if (equalsIgnoringCase(query, "*STB?")) {
        return std::to_string(statusByte()) + "\n";
    }
    for (const std::string_view errorQuery : kErrorQueries) {
        if (equalsIgnoringCase(query, errorQuery)) {
            if (m_errors.empty()) {
                return std::string(kNoError);
            }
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
        m_answers.push_back(*m_triggeredReading);
    } else {
        queueError(std::string(kDataStale));
    }
}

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
