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

void SimInstrument::receive(std::string_view message)
{
    while (!message.empty()) {
        const std::size_t end = message.find('\n');
        execute(trimmed(message.substr(0, end)));
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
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

void SimInstrument::execute(std::string_view command)
{
    if (command.empty()) {
        return;
    }
    if (command.find('?') == std::string_view::npos) {
        if (equalsIgnoringCase(command, "*CLS")) {
            m_errors.clear();
        }
        return;
    }
    ++m_queriesSeen;
    if (m_config.silent || (m_config.silentAfter && m_queriesSeen > *m_config.silentAfter)) {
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
