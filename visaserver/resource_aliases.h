// The aliases a user gives resources ("MyScope" for a TCPIP name), as the parser looks them up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class ResourceAliases {
  public:
    virtual ~ResourceAliases() = default;

    // The resource name an alias stands for; none for an alias that is not configured.
    virtual std::optional<std::string> resolve(std::string_view alias) const = 0;

    // The alias configured for a resource, by its canonical name; empty where there is none.
    virtual std::string aliasOf(std::string_view canonicalName) const = 0;
};

// No alias is configured yet: every alias is unknown.
const ResourceAliases& noAliases();
