// Resource names and the search expressions of viFindRsrc.
#pragma once

#include "resource_aliases.h"
#include "visa_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The interface types of the standard's resource names (VI_ATTR_INTF_TYPE).
inline constexpr std::uint16_t kInterfaceGpib = 1;
inline constexpr std::uint16_t kInterfaceVxi = 2;
inline constexpr std::uint16_t kInterfaceGpibVxi = 3;
inline constexpr std::uint16_t kInterfaceAsrl = 4;
inline constexpr std::uint16_t kInterfacePxi = 5;
inline constexpr std::uint16_t kInterfaceTcpip = 6;
inline constexpr std::uint16_t kInterfaceUsb = 7;
inline constexpr std::uint16_t kInterfaceFirewire = 9;

// The HiSLIP port a name that gives none means.
inline constexpr std::uint16_t kDefaultHislipPort = 4880;

// TCPIP[board]::host[::LAN device name][::INSTR] and TCPIP[board]::host::port::SOCKET.
struct TcpipAddress {
    enum class Host : std::uint8_t { Ipv4, Ipv6, Name };
    enum class Protocol : std::uint8_t { Vxi11, Hislip, Socket };
    std::string host; // as written; an IPv6 literal without its brackets, with its zone
    Host hostKind = Host::Name;
    Protocol protocol = Protocol::Vxi11;
    // VXI-11: the device name create_link takes ("inst0", "gpib0,5"); HiSLIP: the sub-address
    // without the port ("hislip0"); SOCKET: empty.
    std::string lanDeviceName;
    std::uint16_t port = 0; // SOCKET and HiSLIP; 0 for VXI-11, whose port the portmapper gives
};

// ASRL[board][::INSTR], or ASRL<absolute path>[::INSTR] for a serial device by its node.
struct AsrlAddress {
    std::string path; // "/dev/ttyUSB0", case kept; empty for a numbered port (the board)
};

// GPIB[board]::primary[::secondary][::INSTR]; GPIB[board]::INTFC and ::SERVANT carry none.
struct GpibAddress {
    std::optional<std::uint8_t> primary;   // 0 to 30
    std::optional<std::uint8_t> secondary; // 0 to 30; none is not the same as 0
};

// VXI and GPIB-VXI: [board]::logical address[::INSTR], [board][::logical address]::BACKPLANE;
// MEMACC and SERVANT carry none.
struct VxiAddress {
    std::optional<std::uint8_t> logicalAddress; // 0 to 255
};

// USB[board]::vendor::product::serial[::interface number][::INSTR|RAW].
struct UsbAddress {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    std::optional<std::uint8_t>
        interfaceNumber; // none: the first USBTMC interface, which 0 also means
};

using ResourceAddress =
    std::variant<std::monostate, TcpipAddress, AsrlAddress, GpibAddress, VxiAddress, UsbAddress>;

// What viParseRsrc tells of a name: its interface type and board, its class, the name in full
// (board, class and defaults spelled out) and the bus's own fields, so a transport needs no
// second look at the text. Only the grammar is checked, not whether the resource exists.
struct ParsedResourceName {
    ViStatus status = VI_SUCCESS; // VI_ERROR_INV_RSRC_NAME for what is no resource name,
                                  // VI_ERROR_RSRC_NFOUND for an alias no one configured
    std::uint16_t interfaceType = 0;
    std::uint16_t board = 0;
    std::string resourceClass;
    std::string expanded;
    std::string alias; // the alias the name was given as, or the one configured for it
    ResourceAddress address;
};
ParsedResourceName parseResourceName(std::string_view name,
                                     const ResourceAliases& aliases = noAliases());

// A name viOpen may take to a bus: one of the standard's grammar, or of an interface the
// standard does not name (letters and a board, then non-empty parts), which a bus may know.
bool isResourceName(std::string_view name);

// The word an interface type's names begin with ("TCPIP" for 6), or none for a type the
// standard does not name.
std::string_view interfaceWord(std::uint16_t interfaceType);

// Whether viOpen can go on with a name: VI_ERROR_INV_RSRC_NAME for what is no name,
// VI_ERROR_RSRC_NFOUND for an alias that is not configured, else VI_SUCCESS (for a configured
// alias, the name to open is the expanded one parseResourceName gives).
ViStatus checkResourceName(std::string_view name, const ResourceAliases& aliases = noAliases());

// The one spelling that every spelling of the same resource shares: the words in upper case,
// the board, class and defaults spelled out, numbers in one base, a HiSLIP port 4880 and a USB
// interface number 0 dropped (each the same as none). An ASRL path keeps its case.
std::string canonicalResourceName(std::string_view name);

// Whether a name given to viOpen means the listed one.
bool sameResource(std::string_view given, std::string_view listed);

// The expression language: "?" one character, "*" any run, anything else literal. VISA's other
// operators ([] () | + \ ^ {}) are VI_ERROR_INV_EXPR, as is an empty expression.
ViStatus checkExpression(std::string_view expression);

// Whole-name, case-insensitive match of an expression that passed checkExpression.
bool matchesExpression(std::string_view expression, std::string_view name);

// Copies a name into a caller's VI_FIND_BUFLEN-byte descriptor buffer (if there is one), cut to
// fit with its NUL; the part copied.
std::string_view copyDescriptor(std::string_view name, ViChar* descriptor);
