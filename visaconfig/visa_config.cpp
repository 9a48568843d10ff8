// The file's lines, one setting each:
//   resource = TCPIP0::192.168.1.20::hislip0::INSTR
//   alias MyScope = TCPIP0::192.168.1.20::hislip0::INSTR
//   broadcast = off
//   mdns = off
//   search-wait-ms = 500
// A '#' at the start of a line or after a blank starts a comment; words are case-insensitive.
#include "visa_config.h"

#include "resource_names.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

// The carriage return counts as blank so that lines ending in CR LF read the same, since the split
// at the line feed leaves it behind. The result is a view into the argument and owns nothing.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view kBlank = " \t\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    // The first search found a character, so the last one finds one too. For " a b " the positions
    // are 1 and 3, giving a length of 3.
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The line without its comment.
std::string_view uncommented(std::string_view line)
{
    // A '#' inside a word does not end the search: in "alias A = B#1 # note" the first one is
    // passed over and the line is cut at the second.
    for (std::size_t at = line.find('#'); at != std::string_view::npos;
         at = line.find('#', at + 1)) {
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
            return line.substr(0, at);
        }
    }
    return line;
}

// Three outcomes: nullopt means the word is in neither list, so the caller can report it instead
// of taking it as off.
std::optional<bool> readSwitch(std::string_view value)
{
    for (const std::string_view on : {"on", "yes", "true", "1"}) {
        if (equalsIgnoringCase(value, on)) {
            return true;
        }
    }
    for (const std::string_view off : {"off", "no", "false", "0"}) {
        if (equalsIgnoringCase(value, off)) {
            return false;
        }
    }
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> readWait(std::string_view value)
{
    unsigned long long milliseconds = 0;
    const auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    // The whole value must be a number, so "500ms" fails on the end test, and "-5" fails because
    // an unsigned from_chars takes no sign. The limit is checked before the conversion to
    // milliseconds, while the number is still unsigned.
    if (error != std::errc() || end != value.data() + value.size() ||
        milliseconds > static_cast<unsigned long long>(kLongestSearchWait.count())) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(milliseconds);
}

// What one line says, or why it says nothing.
class LineReader {
  public:
    LineReader(VisaConfiguration& configuration, std::vector<std::string>& aliasesOfThisFile)
        : m_configuration(configuration), m_aliasesOfThisFile(aliasesOfThisFile)
    {
    }

    // Empty when the line was taken.
    std::string read(std::string_view key, std::string_view value)
    {
        if (equalsIgnoringCase(key, "resource")) {
            return addResource(value);
        }
        // The blank after the word separates "alias Scope" from a key such as "aliases", and the
        // size test keeps key[5] in range. A bare "alias" ends as an unknown setting.
        if (key.size() > 5 && equalsIgnoringCase(key.substr(0, 5), "alias") &&
            (key[5] == ' ' || key[5] == '\t')) {
            return addAlias(trimmed(key.substr(5)), value);
        }
        if (equalsIgnoringCase(key, "broadcast") || equalsIgnoringCase(key, "mdns")) {
            // Parsed before anything is stored, so a bad value leaves the setting as an earlier
            // line or file made it.
            const std::optional<bool> on = readSwitch(value);
            if (!on) {
                return "not on or off";
            }
            (equalsIgnoringCase(key, "mdns") ? m_configuration.mdns : m_configuration.broadcast) =
                *on;
            return {};
        }
        if (equalsIgnoringCase(key, "search-wait-ms")) {
            const std::optional<std::chrono::milliseconds> wait = readWait(value);
            if (!wait) {
                return "not a number of milliseconds from 0 to 60000";
            }
            m_configuration.searchWait = *wait;
            return {};
        }
        return "unknown setting";
    }

  private:
    std::string addResource(std::string_view name)
    {
        const ParsedResourceName parsed = parseResourceName(name);
        if (parsed.status != VI_SUCCESS) {
            return "not a resource name";
        }
        std::vector<std::string>& resources = m_configuration.resources;
        // A resource already listed is skipped without a problem being reported, and the spelling
        // listed first stays. The same resource may thus appear in both the system's and the
        // user's file.
        if (std::none_of(resources.begin(), resources.end(),
                         [&](const std::string& listed) { return sameResource(name, listed); })) {
            resources.emplace_back(name);
        }
        return {};
    }

    std::string addAlias(std::string_view alias, std::string_view name)
    {
        // An alias is what the parser would take for one; the name it stands for parses alone,
        // so an alias never stands for another.
        if (parseResourceName(alias).status != VI_ERROR_RSRC_NFOUND) {
            return "not an alias: a letter, then letters, digits, '_', '-' or '.'";
        }
        if (parseResourceName(name).status != VI_SUCCESS) {
            return "an alias must stand for a resource name";
        }
        const auto same = [alias](const std::string& other) {
            return equalsIgnoringCase(alias, other);
        };
        if (std::any_of(m_aliasesOfThisFile.begin(), m_aliasesOfThisFile.end(), same)) {
            return "alias given twice in this file; the first one holds";
        }
        // Noted only after both names have passed, so a refused line does not use up its alias and
        // a later correct line can still set it.
        m_aliasesOfThisFile.emplace_back(alias);
        std::vector<ConfiguredAlias>& aliases = m_configuration.aliases;
        // Any match here comes from before this file, since repeats within it were refused above.
        // If one file sets A to X and the next sets A to Y and then Z, A ends as Y. The entry is
        // replaced in place and keeps its position, which matters to lookups that take the first
        // match.
        const auto earlier = std::find_if(aliases.begin(), aliases.end(),
                                          [&](const ConfiguredAlias& a) { return same(a.alias); });
        if (earlier != aliases.end()) {
            *earlier = {std::string(alias), std::string(name)}; // a later file overrides
        } else {
            aliases.push_back({std::string(alias), std::string(name)});
        }
        return {};
    }

    // Both references must outlive the reader; readConfiguration keeps it as a local beside the
    // alias list.
    VisaConfiguration& m_configuration;
    std::vector<std::string>& m_aliasesOfThisFile;
};

} // namespace

// Adds to what the configuration already holds, so calls for several files must come in order of
// rising precedence. A bad line is appended to the problems and the reading goes on with the next.
void readConfiguration(std::string_view text, VisaConfiguration& configuration,
                       std::vector<ConfigurationProblem>& problems)
{
    // New for each call, which is what lets a later file override an alias while a repeat within
    // one file is refused.
    std::vector<std::string> aliasesOfThisFile;
    LineReader reader(configuration, aliasesOfThisFile);
    unsigned number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view whole = text.substr(0, end);
        // The last line may lack a line feed, and then the rest becomes empty and the loop ends.
        // Without that case npos + 1 would wrap to 0 and the same line would be read forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before blank and comment lines are skipped, so the number matches the line in
        // the file, starting at 1.
        ++number;
        const std::string_view line = trimmed(uncommented(whole));
        if (line.empty()) {
            continue;
        }
        // The first '=' divides the line, so any further one belongs to the value.
        const std::size_t equals = line.find('=');
        std::string reason;
        if (equals == std::string_view::npos) {
            reason = "no '='";
        } else if (const std::string_view value = trimmed(line.substr(equals + 1)); value.empty()) {
            reason = "no value after '='";
        } else {
            reason = reader.read(trimmed(line.substr(0, equals)), value);
        }
        if (!reason.empty()) {
            problems.push_back({number, std::string(line), std::move(reason)});
        }
    }
}
