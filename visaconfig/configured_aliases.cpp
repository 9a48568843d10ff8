/*
 * Answers alias lookups in both directions by searching a shared configuration in list order, so
 * the first match wins. The object shares ownership of that configuration and does not change it;
 * a configuration read later has no effect on it.
 */
#include "configured_aliases.h"

#include "resource_names.h"

#include <algorithm>

namespace {

class ConfiguredAliases final : public ResourceAliases {
  public:
    explicit ConfiguredAliases(std::shared_ptr<const VisaConfiguration> configuration)
        : m_configuration(std::move(configuration))
    {
    }

    // Aliases are looked up regardless of case, as resource names are.
    std::optional<std::string> resolve(std::string_view alias) const override
    {
        for (const ConfiguredAlias& configured : m_configuration->aliases) {
            if (equalsIgnoringCase(configured.alias, alias)) {
                return configured.resourceName;
            }
        }
        return std::nullopt;
    }

    // The first alias configured for the resource, in the files' order.
    std::string aliasOf(std::string_view canonicalName) const override
    {
        for (const ConfiguredAlias& configured : m_configuration->aliases) {
            // Only the configured name is converted here, so the caller must pass a name already
            // in canonical form. The alias is then found even if the file spells the resource
            // differently.
            if (canonicalResourceName(configured.resourceName) == canonicalName) {
                return configured.alias;
            }
        }
        return {};
    }

  private:
    std::shared_ptr<const VisaConfiguration> m_configuration;
};

} // namespace

std::shared_ptr<const ResourceAliases>
configuredAliases(std::shared_ptr<const VisaConfiguration> configuration)
{
    return std::make_shared<const ConfiguredAliases>(std::move(configuration));
}
