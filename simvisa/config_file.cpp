/*
 * Picks the configuration source from the environment; an unset or empty variable means the
 * built-in set, while an unreadable or faulty file gives an error and no fallback.
 */
#include "config_file.h"

#include "builtin_instruments.h"
#include "config_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

ConfigLoad loadConfigFromEnvironment()
{
    ConfigLoad load;
    const char* path = std::getenv("BENCHTALK_SIM_CONFIG");
    if (path == nullptr || *path == '\0') {
        load.config = builtInConfig();
        return load;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file passes this test: inserting nothing marks text as failed, not file. It then
    // parses to no instruments.
    if (!file.is_open() || file.bad()) {
        load.error = std::string(path) + ": cannot read: " + std::strerror(errno);
        return load;
    }
    ConfigParseResult parsed = parseConfig(text.view());
    if (!parsed.error.empty()) {
        load.error =
            std::string(path) + ":" + std::to_string(parsed.errorLine) + ": " + parsed.error;
        return load;
    }
    load.config = std::move(parsed.config);
    return load;
}
