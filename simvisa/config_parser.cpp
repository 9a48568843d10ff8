/*
 * Turns configuration text into a SimConfig one line at a time and stops at the first problem,
 * reporting its line number. An instrument line adds an instrument and makes it current; the lines
 * after it fill that instrument in through m_current. Read quirks and fail rules belong to the
 * whole configuration wherever they stand. Identities left empty are filled in after the last
 * line.
 */
#include "config_parser.h"

#include "binary_block.h"
#include "builtin_instruments.h"
#include "resource_names.h"
#include "text_value.h"
#include "visa_status.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <set>

namespace {

constexpr unsigned kMaxGeneric = 100'000;
// A hundred million 8-bit points: more than the deepest scope memory read at once.
constexpr unsigned kMaxWaveformPoints = 100'000'000;

// Both views point into the text being parsed, so a Line must not outlive it.
struct Line {
    std::string_view keyword;
    std::string_view rest; // everything after the keyword's one separating space
    // Tells "idn" from "idn " with a space after it: rest is empty in both.
    bool hasRest = false;
};

// Splits at the first space and keeps what follows as it is: "reply Q a b" gives "reply" and "Q a
// b". A tab does not separate, so it would become part of the keyword.
Line splitKeyword(std::string_view line)
{
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return {line, {}, false};
    }
    return {line.substr(0, space), line.substr(space + 1), true};
}

// The whole text must be a decimal number that fits an unsigned. Empty text, "12x", "+5", "-1" and
// an overflowing number all give nullopt.
std::optional<unsigned> parseCount(std::string_view text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Good for one run, which moves the finished configuration out; parseConfig makes a fresh Parser
// for each text.
class Parser {
  public:
    ConfigParseResult run(std::string_view text);

  private:
    // Each returns an empty string when the line was good, else the problem.
    std::string parseLine(std::string_view line);
    std::string parseInstrumentLine(const Line& line);
    std::string parseFail(std::string_view rest);
    std::string addInstrument(std::string name, std::string idn);

    SimConfig m_config;
    // Points into m_config.instruments, whose elements may move when it grows, so addInstrument
    // sets it again after each addition. Null before the first instrument and after a generic
    // line.
    InstrumentConfig* m_current = nullptr;
    std::set<std::string> m_names; // canonical, for duplicates
};

ConfigParseResult Parser::run(std::string_view text)
{
    ConfigParseResult result;
    int lineNumber = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so the number in an error is the line's place in the
        // file.
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no line feed, and one at the very end of the text does not start
        // another line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Drops the carriage return of a CRLF ending, which would otherwise become part of the
        // value.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        // On a problem result.config stays at its defaults; the half-filled m_config goes away
        // with the Parser.
        if (std::string problem = parseLine(line.substr(first)); !problem.empty()) {
            result.errorLine = lineNumber;
            result.error = std::move(problem);
            return result;
        }
    }
    // This waits until the end because an idn line comes after its instrument line. An idn line
    // that decodes to empty text gets the default as well.
    for (InstrumentConfig& instrument : m_config.instruments) {
        if (instrument.idn.empty()) {
            instrument.idn = defaultIdentity(instrument.resourceName);
        }
    }
    result.config = std::move(m_config);
    return result;
}

// The order of the tests sets each keyword's scope: the ones matched here work anywhere, and what
// is left goes to the current instrument. With no current instrument, such a line is an error.
std::string Parser::parseLine(std::string_view text)
{
    const Line line = splitKeyword(text);
    const std::string_view value = trimmed(line.rest);
    if (line.keyword == "instrument") {
        // A listing names the resource class, as viFindRsrc reports it.
        if (!isResourceName(value) || value.size() < 7 ||
            !equalsIgnoringCase(value.substr(value.size() - 7), "::INSTR")) {
            return "not a resource name: \"" + std::string(value) + "\"";
        }
        return addInstrument(std::string(value), {});
    }
    if (line.keyword == "generic") {
        const auto count = parseCount(value);
        if (!count || *count > kMaxGeneric) {
            return "generic needs a count from 0 to 100000";
        }
        // A count of 0 adds nothing. Numbering starts at 1 on every generic line, so a second one
        // with a count above 0 fails as a duplicate of SIM0001.
        for (unsigned i = 1; i <= *count; ++i) {
            char serial[16];
            // Four digits is the minimum width: 7 gives "SIM0007" and the largest count
            // "SIM100000", whose 9 characters and NUL fit in the 16 bytes.
            std::snprintf(serial, sizeof serial, "SIM%04u", i);
            const std::string name = std::string("USB0::0x5A5A::0x00FF::") + serial + "::INSTR";
            if (std::string problem = addInstrument(name, defaultIdentity(name));
                !problem.empty()) {
                return problem;
            }
        }
        // addInstrument left the last generic instrument current. Without this reset, the lines
        // that follow would change that one alone.
        m_current = nullptr;
        return {};
    }
    // Before any instrument, or after a generic line, this is the default for instruments with no
    // timeout of their own. Under an instrument the same keyword falls through to
    // parseInstrumentLine.
    if (line.keyword == "timeout_ms" && m_current == nullptr) {
        const auto ms = parseCount(value);
        if (!ms) {
            return "timeout_ms needs a number of milliseconds";
        }
        m_config.timeout = std::chrono::milliseconds(*ms);
        return {};
    }
    // This and width_t leave m_current alone, so they may stand between an instrument's lines
    // without ending it.
    if (line.keyword == "hash_t_count") {
        if (value == "buffer_size") {
            m_config.quirks.hashCount = HashCountReading::BufferSize;
        } else if (value == "max_chars") {
            m_config.quirks.hashCount = HashCountReading::MaxChars;
        } else {
            return "hash_t_count is buffer_size or max_chars";
        }
        return {};
    }
    if (line.keyword == "width_t") {
        if (value == "honour") {
            m_config.quirks.width = WidthHandling::Honour;
        } else if (value == "ignore") {
            m_config.quirks.width = WidthHandling::Ignore;
        } else {
            return "width_t is honour or ignore";
        }
        return {};
    }
    if (line.keyword == "fail") {
        return parseFail(value);
    }
    if (m_current == nullptr) {
        return "unknown keyword \"" + std::string(line.keyword) +
               "\" (or one that belongs under an "
               "instrument line)";
    }
    return parseInstrumentLine(line);
}

// Needs m_current to be set, which parseLine checks before calling.
std::string Parser::parseInstrumentLine(const Line& line)
{
    const std::string_view value = trimmed(line.rest);
    if (line.keyword == "idn") {
        // Decodes line.rest, not the trimmed value, so spaces at either end reach the decoder.
        DecodedText idn = decodeTextValue(line.rest);
        if (!idn.error.empty()) {
            return idn.error;
        }
        m_current->idn = std::move(idn.text);
        return {};
    }
    if (line.keyword == "reply" || line.keyword == "block") {
        const std::size_t space = line.rest.find(' ');
        // The query ends at the first space and so cannot contain one: "Q a b" is query Q with
        // answer "a b". A space at 0 means two spaces after the keyword, hence an empty query.
        if (!line.hasRest || space == 0 || space == std::string_view::npos) {
            return std::string(line.keyword) + " needs a query, a space and the answer";
        }
        DecodedText answer = decodeTextValue(line.rest.substr(space + 1));
        if (!answer.error.empty()) {
            return answer.error;
        }
        // Wraps after decoding, so that the block's length counts the bytes sent and not their
        // spelling in the file.
        if (line.keyword == "block") {
            answer.text = definiteLengthBlock(answer.text);
        }
        // Repeating a query is no error, but SimInstrument::answer takes the first match, so the
        // earlier line wins.
        m_current->replies.emplace_back(line.rest.substr(0, space), std::move(answer.text));
        return {};
    }
    if (line.keyword == "waveform") {
        // A trace of any length, as a scope set to that many points sends it.
        const std::size_t space = value.find(' ');
        const auto points =
            space == std::string_view::npos ? std::nullopt : parseCount(value.substr(space + 1));
        // The upper limit keeps a mistyped count from building a huge trace, since the samples are
        // made here, while parsing.
        if (!points || *points == 0 || *points > kMaxWaveformPoints) {
            return "waveform needs a query, a space and a number of points from 1 to 100000000";
        }
        m_current->replies.emplace_back(value.substr(0, space),
                                        definiteLengthBlock(sineWaveform(*points)));
        return {};
    }
    if (line.keyword == "timeout_ms") {
        const auto ms = parseCount(value);
        if (!ms) {
            return "timeout_ms needs a number of milliseconds";
        }
        m_current->timeout = std::chrono::milliseconds(*ms);
        return {};
    }
    if (line.keyword == "opc_delay_ms") {
        const auto ms = parseCount(value);
        if (!ms) {
            return "opc_delay_ms needs a number of milliseconds";
        }
        m_current->completionDelay = std::chrono::milliseconds(*ms);
        return {};
    }
    // The flag is set before the value is checked, which does no harm: an error discards the whole
    // configuration.
    if (line.keyword == "usbtmc_only") {
        m_current->usb488 = false;
        return value.empty() ? std::string() : "usbtmc_only takes no value";
    }
    if (line.keyword == "silent") {
        m_current->silent = true;
        return value.empty() ? std::string() : "silent takes no value";
    }
    if (line.keyword == "silent_after") {
        const auto count = parseCount(value);
        if (!count) {
            return "silent_after needs a number of queries";
        }
        // With 2, the first two queries are answered and the third is not; with 0, none are.
        m_current->silentAfter = *count;
        return {};
    }
    if (line.keyword == "open_fails") {
        const auto status = statusFromText(value);
        if (!status) {
            return "not a status: \"" + std::string(value) + "\"";
        }
        m_current->openFailure = *status;
        return {};
    }
    return "unknown keyword \"" + std::string(line.keyword) + "\"";
}

// Reads "<operation> <status> [call number]". Without a number callNumber stays 0, which matches
// every call.
std::string Parser::parseFail(std::string_view rest)
{
    const Line operation = splitKeyword(rest);
    const Line status = splitKeyword(trimmed(operation.rest));
    FaultRule rule;
    const auto named = operationNamed(operation.keyword);
    if (!named) {
        return "fail names no operation: \"" + std::string(operation.keyword) + "\"";
    }
    rule.operation = *named;
    const auto code = statusFromText(status.keyword);
    if (!code) {
        return "not a status: \"" + std::string(status.keyword) + "\"";
    }
    rule.status = *code;
    if (const std::string_view call = trimmed(status.rest); !call.empty()) {
        const auto number = parseCount(call);
        // A written 0 is refused because FaultRule uses 0 for "every call".
        if (!number || *number == 0) {
            return "fail's call number counts from 1";
        }
        rule.callNumber = *number;
    }
    // Rules keep the order of the file, and FaultPlan applies the first that matches.
    m_config.faults.push_back(rule);
    return {};
}

// Adds the instrument and makes it current. Duplicates are found by canonical name, so two
// spellings with the same canonical form clash.
std::string Parser::addInstrument(std::string name, std::string idn)
{
    if (!m_names.insert(canonicalResourceName(name)).second) {
        return "instrument " + name + " is listed twice";
    }
    InstrumentConfig& added = m_config.instruments.emplace_back();
    added.resourceName = std::move(name);
    added.idn = std::move(idn);
    m_current = &added;
    return {};
}

} // namespace

ConfigParseResult parseConfig(std::string_view text)
{
    return Parser().run(text);
}
