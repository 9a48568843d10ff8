/*
 * Turns the command line and the configuration file into one ServeOptions, or an error text. Both
 * sources are first reduced to the same list of key, value and origin; the two readers check
 * little but form, and apply judges keys and values. The file's entries stand before the command
 * line's, and since apply lets a later value overwrite an earlier one, the command line wins. The
 * listen and allow entries gather instead, so the file's are dropped beforehand when the command
 * line names them.
 */
#include "serve_options.h"

#include <arpa/inet.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace serve {
namespace {

// Larger would let every client of many make the server hold that much.
constexpr std::uint64_t largestMessageBytes = 1ull << 30;
// Both bounds are inclusive, and apply's error text spells them out as 256 and 1G, so a change
// here needs one there.
constexpr std::uint64_t smallestMessageBytes = 256;

struct Option {
    std::string key; // without the leading "--"
    std::string value;
    // Tells a bare "--no-mdns", which means yes, from "--no-mdns=", whose empty value is refused.
    bool hasValue = false;
    std::string where; // "--listen" or "serve.conf line 4", for errors
};

// Keys that may stand alone. On the command line their value can only follow a '=': in "--no-mdns
// no" the "no" is taken as the next argument and refused.
bool isFlag(const std::string& key)
{
    return key == "no-mdns" || key == "help" || key == "version";
}

// Keys that must have a value; on the command line the following argument is taken for them when
// there is no '='. A new key needs an entry here and a branch in apply, which would otherwise pass
// over it without an error.
bool isValueKey(const std::string& key)
{
    static const char* const keys[] = {"library",          "listen",          "allow",
                                       "hislip-port",      "portmapper-port", "devices-file",
                                       "max-message-size", "client-timeout",  "config"};
    for (const char* known : keys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// Blanks at both ends go, and '\r' with them, so a file with CRLF line ends reads the same.
std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::optional<std::uint64_t> unsignedIn(const std::string& digits)
{
    // Nineteen digits reach 9999999999999999999 at most, which fits in 64 bits, so the sum below
    // cannot wrap. Leading zeros count towards the nineteen.
    if (digits.empty() || digits.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// "4096", "64K", "16M", "1G" (binary multiples).
std::optional<std::uint64_t> sizeIn(const std::string& text)
{
    std::string digits = text;
    std::uint64_t unit = 1;
    if (!digits.empty()) {
        switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
        case 'K':
            unit = 1ull << 10;
            break;
        case 'M':
            unit = 1ull << 20;
            break;
        case 'G':
            unit = 1ull << 30;
            break;
        default:
            break;
        }
        if (unit != 1) {
            digits.pop_back();
        }
    }
    const std::optional<std::uint64_t> count = unsignedIn(digits);
    // The count is bounded before it is multiplied: 2^30 times 2^30 is 2^60, which cannot
    // overflow. The product may still be too large, as with "2G", which gives 2147483648 here and
    // is refused by apply.
    if (!count || *count > largestMessageBytes) {
        return std::nullopt;
    }
    return *count * unit;
}

// "10000" or "10000ms" milliseconds, "10s" seconds.
std::optional<std::chrono::milliseconds> durationIn(const std::string& text)
{
    std::string digits = text;
    std::uint64_t scale = 1;
    // Tested before the bare 's', which would otherwise leave "2500m" of "2500ms" and refuse it.
    // "10s" takes the other branch: 10 times a scale of 1000 makes 10000 ms.
    if (digits.size() > 2 && digits.compare(digits.size() - 2, 2, "ms") == 0) {
        digits.resize(digits.size() - 2);
    } else if (!digits.empty() && digits.back() == 's') {
        digits.pop_back();
        scale = 1000;
    }
    const std::optional<std::uint64_t> count = unsignedIn(digits);
    if (!count || *count > 24ull * 3600 * 1000) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(*count * scale);
}

bool numericAddress(const std::string& host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The file's lines as options; false with `error` when it cannot be read or a line is no
// option. A missing file is no error unless `required`.
bool readConfigFile(const std::string& path, bool required, std::vector<Option>& options,
                    std::string& error)
{
    std::ifstream file(path);
    if (!file) {
        if (required) {
            error = "cannot read the configuration file " + path;
        }
        return !required;
    }
    std::string line;
    unsigned number = 0;
    while (std::getline(file, line)) {
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        Option option;
        option.where = path + " line " + std::to_string(number);
        // The first '=' divides the line, so a value may hold more of them. Without one, equals is
        // npos, the whole line becomes the key and hasValue stays false: enough for "no-mdns", but
        // apply refuses a bare "listen" for its empty value.
        const std::size_t equals = text.find('=');
        option.key = trimmed(text.substr(0, equals));
        if (equals != std::string::npos) {
            option.value = trimmed(text.substr(equals + 1));
            option.hasValue = true;
        }
        // The file is already chosen when this line is read, so "config" could no longer change
        // it. Unknown keys pass here and are refused by apply.
        if (option.key == "config" || option.key == "help" || option.key == "version") {
            error = option.where + ": \"" + option.key + "\" belongs on the command line";
            return false;
        }
        options.push_back(std::move(option));
    }
    return true;
}

bool parseCommandLine(const std::vector<std::string>& arguments, std::vector<Option>& options,
                      std::string& error)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Also turns away a lone "--", and guarantees that a '=' found below is at index 2 or
        // later, so equals - 2 cannot wrap.
        if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
            error = "not an option: " + argument + " (see --help)";
            return false;
        }
        Option option;
        const std::size_t equals = argument.find('=');
        option.key =
            argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        option.where = "--" + option.key;
        if (equals != std::string::npos) {
            option.value = argument.substr(equals + 1);
            option.hasValue = true;
        } else if (isValueKey(option.key)) {
            if (i + 1 == arguments.size()) {
                error = option.where + " needs a value";
                return false;
            }
            // The following argument is consumed whatever it looks like, even one starting with
            // "--"; the increment keeps the loop from reading it as an option.
            option.value = arguments[++i];
            option.hasValue = true;
        }
        options.push_back(std::move(option));
    }
    return true;
}

// Stops at the first bad option with `error` set; result may then be partly filled, and
// parseServeOptions discards it. Single values are written as they come, while listen and allow
// are collected and stored after the loop.
bool apply(const std::vector<Option>& options, ServeOptions& result, std::string& error)
{
    std::vector<std::string> listen;
    std::vector<std::string> allow;
    bool listenNamed = false;
    bool allowNamed = false;
    for (const Option& option : options) {
        const std::string& value = option.value;
        const std::string bad = option.where + ": ";
        if (isFlag(option.key)) {
            bool on = true;
            if (option.hasValue) {
                if (value == "yes" || value == "true" || value == "1") {
                    on = true;
                } else if (value == "no" || value == "false" || value == "0") {
                    on = false;
                } else {
                    error = bad + "\"" + value + "\" is neither yes nor no";
                    return false;
                }
            }
            if (option.key == "no-mdns") {
                // The key is a negative, so "--no-mdns=no" turns announcing back on after a file's
                // "no-mdns".
                result.announce = !on;
            } else if (option.key == "help") {
                result.help = on;
            } else {
                result.version = on;
            }
            continue;
        }
        if (!isValueKey(option.key)) {
            error = bad + "no such option (see --help)";
            return false;
        }
        if (value.empty()) {
            error = bad + "needs a value";
            return false;
        }
        if (option.key == "config") {
            continue; // read before the others
        }
        if (option.key == "library") {
            result.library = value;
        } else if (option.key == "devices-file") {
            result.devicesFile = value;
        } else if (option.key == "listen") {
            if (!numericAddress(value)) {
                error = bad + "\"" + value + "\" is not a numeric IPv4 or IPv6 address";
                return false;
            }
            listen.push_back(value);
            listenNamed = true;
        } else if (option.key == "allow") {
            allow.push_back(value);
            allowNamed = true;
        } else if (option.key == "hislip-port" || option.key == "portmapper-port") {
            const std::optional<std::uint64_t> port = unsignedIn(value);
            // 0 passes as a port. The check against 65535 must come before the cast, which would
            // cut 65536 down to 0.
            if (!port || *port > 65535) {
                error = bad + "\"" + value + "\" is not a port (0 to 65535)";
                return false;
            }
            (option.key == "hislip-port" ? result.settings.hislipPort
                                         : result.settings.portmapperPort) =
                static_cast<std::uint16_t>(*port);
        } else if (option.key == "max-message-size") {
            const std::optional<std::uint64_t> size = sizeIn(value);
            if (!size || *size < smallestMessageBytes || *size > largestMessageBytes) {
                error = bad + "\"" + value + "\" is not a size from 256 to 1G";
                return false;
            }
            result.settings.maxMessageBytes = *size;
        } else if (option.key == "client-timeout") {
            const std::optional<std::chrono::milliseconds> timeout = durationIn(value);
            if (!timeout || timeout->count() < 100) {
                error = bad + "\"" + value +
                        "\" is not a time-out from 100ms to a day (e.g. 10s, 2500ms)";
                return false;
            }
            result.settings.clientTimeout = *timeout;
        }
    }
    if (listenNamed) {
        result.settings.listen.clear();
        for (const std::string& host : listen) {
            result.settings.listen.push_back({host});
        }
    }
    if (allowNamed) {
        const std::optional<ClientFilter> filter = ClientFilter::fromNetworks(allow, error);
        if (!filter) {
            error = "allow: " + error;
            return false;
        }
        result.settings.clients = *filter;
    }
    return true;
}

// The repeatable keys of the command line replace the file's lists, not add to them.
void dropFileListsTheCommandLineReplaces(std::vector<Option>& fromFile,
                                         const std::vector<Option>& fromCommandLine)
{
    // The two keys are handled apart: a --listen on the command line drops the file's listen lines
    // but keeps its allow lines. Dropped lines never reach apply, so their values are not checked.
    for (const char* key : {"listen", "allow"}) {
        bool named = false;
        for (const Option& option : fromCommandLine) {
            named = named || option.key == key;
        }
        if (named) {
            std::erase_if(fromFile, [key](const Option& option) { return option.key == key; });
        }
    }
}

} // namespace

std::optional<ServeOptions> parseServeOptions(const std::vector<std::string>& arguments,
                                              std::string& error)
{
    std::vector<Option> fromCommandLine;
    if (!parseCommandLine(arguments, fromCommandLine, error)) {
        return std::nullopt;
    }
    std::string configFile = defaultConfigFile;
    bool configNamed = false;
    for (const Option& option : fromCommandLine) {
        // Looked for before anything is applied, as it decides which file is read; with several,
        // the last counts. Naming a file, even the default one, makes it required.
        if (option.key == "config") {
            configFile = option.value;
            configNamed = true;
        }
    }
    std::vector<Option> options;
    if (!readConfigFile(configFile, configNamed, options, error)) {
        return std::nullopt;
    }
    // Must run while the two lists are apart, since apply would otherwise gather the entries of
    // both.
    dropFileListsTheCommandLineReplaces(options, fromCommandLine);
    options.insert(options.end(), fromCommandLine.begin(), fromCommandLine.end());
    ServeOptions result;
    if (!apply(options, result, error)) {
        return std::nullopt;
    }
    return result;
}

std::string serveUsage()
{
    // Printed as it stands, so the defaults in it are copies: a change to defaultConfigFile,
    // defaultDevicesFile or an option's key has to be repeated here.
    return R"(Usage: benchtalk-serve [OPTION]...
Serve this machine's USB and serial instruments to VISA clients on the network, each as
TCPIP::<this host>::hislipN::INSTR (HiSLIP) and TCPIP::<this host>::instN::INSTR (VXI-11).

  --library PATH          the VISA library whose instruments are served
                          (default: BenchTalk's own, libbenchtalk-visa.so)
  --listen ADDRESS        a numeric address to listen on; repeatable
                          (default: 127.0.0.1 and ::1, this machine only)
  --allow NETWORK         a client network, e.g. 192.168.10.0/24; repeatable; others are
                          refused (default: loopback only)
  --hislip-port PORT      HiSLIP's port (default 4880)
  --portmapper-port PORT  VXI-11's portmapper port (default 111)
  --devices-file PATH     where each instrument's number is kept
                          (default /var/lib/benchtalk-serve/devices)
  --max-message-size N    the largest message taken from a client, e.g. 1M (default 1M)
  --client-timeout T      drop a client stuck that long, e.g. 10s (default 10s)
  --no-mdns               do not announce the instruments by mDNS
  --config PATH           the configuration file (default /etc/benchtalk/serve.conf);
                          its lines are the options above as "key = value"
  --help, --version
)";
}

} // namespace serve
