// BenchTalk's VISA configuration as read from its files: the resources a search lists beside
// what it finds, the aliases names may be given as, and how the LAN is searched.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct ConfiguredAlias {
    std::string alias;        // as written; looked up regardless of case
    std::string resourceName; // a resource name, never another alias
};

struct VisaConfiguration {
    std::vector<std::string> resources; // in the order the files give them, each once
    std::vector<ConfiguredAlias> aliases;
    bool broadcast = true; // ask the LAN's VXI-11 hosts by a portmapper broadcast
    bool mdns = true;      // ask the desktop's mDNS daemon for announced instruments
    std::chrono::milliseconds searchWait{1000};
};

// The longest search wait a file may set: a search is a user's wait, not a monitor.
inline constexpr std::chrono::milliseconds kLongestSearchWait{60000};

// A line that was ignored, and why.
struct ConfigurationProblem {
    unsigned line = 0; // from 1
    std::string text;
    std::string reason;
};

// Adds one file's lines to `configuration`, a later file adding to and overriding an earlier
// one: its resources join the list, its aliases replace the same alias, its settings win. A
// line that cannot be read is left out and told in `problems`; nothing else stops the reading.
void readConfiguration(std::string_view text, VisaConfiguration& configuration,
                       std::vector<ConfigurationProblem>& problems);
