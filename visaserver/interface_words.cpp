#include "interface_words.h"

#include "resource_names.h"
#include "visa_extended_api.h"

#include <array>
#include <utility>

namespace {

// The interface types a transport can serve, by the word their names begin with.
constexpr std::array<std::pair<ViUInt16, std::string_view>, 7> kWords{{
    {VI_INTF_GPIB, "GPIB"},
    {VI_INTF_VXI, "VXI"},
    {VI_INTF_GPIB_VXI, "GPIB-VXI"},
    {VI_INTF_ASRL, "ASRL"},
    {VI_INTF_PXI, "PXI"},
    {VI_INTF_TCPIP, "TCPIP"},
    {VI_INTF_USB, "USB"},
}};

} // namespace

std::string_view literalPrefix(std::string_view expression)
{
    return expression.substr(0, expression.find_first_of("?*"));
}

bool interfaceMayStart(ViUInt16 interfaceType, std::string_view prefix)
{
    for (const auto& [type, word] : kWords) {
        if (type != interfaceType) {
            continue;
        }
        if (prefix.size() <= word.size()) {
            return equalsIgnoringCase(prefix, word.substr(0, prefix.size()));
        }
        const char next = prefix[word.size()];
        return equalsIgnoringCase(prefix.substr(0, word.size()), word) &&
               ((next >= '0' && next <= '9') || next == ':');
    }
    return true;
}
