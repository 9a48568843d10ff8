// The grammar of the standard's resource names: one reader per interface, found by the word a
// name starts with in one table.
#include "lan_host.h"
#include "resource_names.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <vector>

namespace {

constexpr std::string_view kSeparator = "::";

// The classes a name may end in; a name that ends in none of them gives no class.
constexpr std::array<std::string_view, 7> kResourceClasses{
    "INSTR", "RAW", "SOCKET", "INTFC", "BACKPLANE", "SERVANT", "MEMACC"};

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperCase(std::string_view text)
{
    std::string converted(text);
    std::transform(converted.begin(), converted.end(), converted.begin(), upper);
    return converted;
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The parts between "::"s. A "::" inside brackets belongs to its part (an IPv6 literal, a
// gateway's device name); none for an unbalanced bracket.
std::optional<std::vector<std::string_view>> parts(std::string_view name)
{
    std::vector<std::string_view> split;
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '[') {
            ++depth;
        } else if (name[i] == ']' && --depth < 0) {
            return std::nullopt;
        } else if (depth == 0 && name.substr(i, kSeparator.size()) == kSeparator) {
            split.push_back(name.substr(start, i - start));
            start = i + kSeparator.size();
            ++i;
        }
    }
    if (depth != 0) {
        return std::nullopt;
    }
    split.push_back(name.substr(start));
    return split;
}

// What a part may hold: printable characters other than blanks. A blank or a control
// character is a typing slip (a trailing space, a pasted tab), never part of a name. Nor does
// a part start or end in ":", which would make ":::" of a separator, read two ways.
bool isPartText(std::string_view part)
{
    return !part.empty() && part.front() != ':' && part.back() != ':' &&
           std::all_of(part.begin(), part.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte > 0x20 && byte != 0x7F;
           });
}

// A number no larger than the field it names: decimal, or where hex is allowed (USB) also
// hexadecimal after "0x".
std::optional<unsigned> number(std::string_view part, unsigned largest, bool hexAllowed = false)
{
    int base = 10;
    if (hexAllowed && part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    if (part.empty() || error != std::errc() || end != part.data() + part.size() ||
        value > largest) {
        return std::nullopt;
    }
    return value;
}

std::string hex4(unsigned value)
{
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) {
        text.push_back(kDigits[(value >> shift) & 0xF]);
    }
    return text;
}

// One name as a reader sees it: the parts between the interface and the class, and the class
// if the name gives one (upper case; empty where it gives none). The reader sets the class,
// the bus's fields and each part twice: as written, with defaults spelled out, for the
// expanded name, and in the one spelling every spelling shares, for the canonical name.
struct Reading {
    std::span<const std::string_view> address;
    std::string_view givenClass;
    ParsedResourceName& parsed;
    std::vector<std::string> expanded;
    std::vector<std::string> canonical;

    void add(std::string_view written) { add(written, upperCase(written)); }
    void add(std::string_view written, std::string canonicalText)
    {
        expanded.emplace_back(written);
        canonical.push_back(std::move(canonicalText));
    }
    // The class given, or the default where a name may leave it out.
    bool classIs(std::string_view resourceClass, bool isDefault = false)
    {
        if (givenClass == resourceClass || (isDefault && givenClass.empty())) {
            parsed.resourceClass = resourceClass;
            return true;
        }
        return false;
    }
};

// GPIB[board]::primary[::secondary][::INSTR], GPIB[board]::INTFC, GPIB[board]::SERVANT.
bool readGpib(Reading& r)
{
    if (r.classIs("INTFC") || r.classIs("SERVANT")) {
        r.parsed.address = GpibAddress{};
        return r.address.empty();
    }
    if (!r.classIs("INSTR", true) || r.address.empty() || r.address.size() > 2) {
        return false;
    }
    GpibAddress gpib;
    const auto primary = number(r.address[0], 30);
    if (!primary) {
        return false;
    }
    gpib.primary = static_cast<std::uint8_t>(*primary);
    r.add(r.address[0], std::to_string(*primary));
    if (r.address.size() == 2) {
        const auto secondary = number(r.address[1], 30);
        if (!secondary) {
            return false;
        }
        gpib.secondary = static_cast<std::uint8_t>(*secondary);
        r.add(r.address[1], std::to_string(*secondary));
    }
    r.parsed.address = gpib;
    return true;
}

// [board]::logical address[::INSTR], [board]::MEMACC, [board][::logical address]::BACKPLANE,
// and for VXI alone [board]::SERVANT.
bool readVxi(Reading& r)
{
    VxiAddress vxi;
    if (r.classIs("MEMACC") || (r.parsed.interfaceType == kInterfaceVxi && r.classIs("SERVANT"))) {
        r.parsed.address = vxi;
        return r.address.empty();
    }
    const bool backplane = r.classIs("BACKPLANE");
    if (!backplane && !r.classIs("INSTR", true)) {
        return false;
    }
    if (r.address.size() != 1 && !(backplane && r.address.empty())) {
        return false;
    }
    if (!r.address.empty()) {
        const auto logical = number(r.address[0], 255);
        if (!logical) {
            return false;
        }
        vxi.logicalAddress = static_cast<std::uint8_t>(*logical);
        r.add(r.address[0], std::to_string(*logical));
    }
    r.parsed.address = vxi;
    return true;
}

// ASRL[board][::INSTR]; the path form comes with its path (see readInterface).
bool readAsrl(Reading& r)
{
    if (!std::holds_alternative<AsrlAddress>(r.parsed.address)) {
        r.parsed.address = AsrlAddress{};
    }
    return r.classIs("INSTR", true) && r.address.empty();
}

// A LAN device name: hislip<n>[,port] (HiSLIP), or a VXI-11 device name: inst<n>, a
// gateway's gpib<n>,primary[,secondary], or any other its server gives.
bool readLanDeviceName(std::string_view name, TcpipAddress& tcpip, std::string& canonical)
{
    const std::string upper = upperCase(name);
    if (upper.starts_with("HISLIP")) {
        const std::size_t comma = name.find(',');
        const std::string_view subAddress = name.substr(0, comma);
        const std::string_view index = subAddress.substr(6);
        if (index.empty() || !std::all_of(index.begin(), index.end(), isDigit)) {
            return false;
        }
        tcpip.protocol = TcpipAddress::Protocol::Hislip;
        tcpip.lanDeviceName = subAddress;
        tcpip.port = kDefaultHislipPort;
        if (comma != std::string_view::npos) {
            const auto port = number(name.substr(comma + 1), 0xFFFF);
            if (!port) {
                return false;
            }
            tcpip.port = static_cast<std::uint16_t>(*port);
        }
        canonical = upperCase(subAddress);
        if (tcpip.port != kDefaultHislipPort) {
            canonical += "," + std::to_string(tcpip.port);
        }
        return true;
    }
    if (upper.starts_with("GPIB") && name.find(',') != std::string_view::npos) {
        const std::size_t comma = name.find(',');
        const std::string_view addresses = name.substr(comma + 1);
        const std::size_t second = addresses.find(',');
        if (!number(name.substr(4, comma - 4), 0xFFFF) ||
            !number(addresses.substr(0, second), 30) ||
            (second != std::string_view::npos && !number(addresses.substr(second + 1), 30))) {
            return false;
        }
    }
    tcpip.protocol = TcpipAddress::Protocol::Vxi11;
    tcpip.lanDeviceName = name;
    canonical = upper;
    return true;
}

// TCPIP[board]::host[::LAN device name][::INSTR], TCPIP[board]::host::port::SOCKET,
// TCPIP[board]::SERVANT.
bool readTcpip(Reading& r)
{
    TcpipAddress tcpip;
    if (r.classIs("SERVANT")) {
        r.parsed.address = tcpip;
        return r.address.empty();
    }
    const bool socket = r.classIs("SOCKET");
    if (!socket && !r.classIs("INSTR", true)) {
        return false;
    }
    if (r.address.empty() || r.address.size() > 2 || (socket && r.address.size() != 2)) {
        return false;
    }
    const auto host = parseLanHost(r.address[0]);
    if (!host) {
        return false;
    }
    tcpip.host = host->text;
    tcpip.hostKind = host->kind;
    r.add(r.address[0]);
    if (socket) {
        const auto port = number(r.address[1], 0xFFFF);
        if (!port) {
            return false;
        }
        tcpip.protocol = TcpipAddress::Protocol::Socket;
        tcpip.port = static_cast<std::uint16_t>(*port);
        r.add(r.address[1], std::to_string(*port));
    } else {
        const std::string_view deviceName = r.address.size() == 2 ? r.address[1] : "inst0";
        std::string canonical;
        if (!readLanDeviceName(deviceName, tcpip, canonical)) {
            return false;
        }
        r.add(deviceName, std::move(canonical));
    }
    r.parsed.address = std::move(tcpip);
    return true;
}

// USB[board]::vendor::product::serial[::interface number][::INSTR|RAW], the IDs and the
// interface number numbers (decimal or 0x hex, in 16 and 8 bits).
bool readUsb(Reading& r)
{
    if (!r.classIs("RAW") && !r.classIs("INSTR", true)) {
        return false;
    }
    if (r.address.size() < 3 || r.address.size() > 4) {
        return false;
    }
    const auto vendor = number(r.address[0], 0xFFFF, true);
    const auto product = number(r.address[1], 0xFFFF, true);
    if (!vendor || !product) {
        return false;
    }
    UsbAddress usb;
    usb.vendorId = static_cast<std::uint16_t>(*vendor);
    usb.productId = static_cast<std::uint16_t>(*product);
    usb.serial = r.address[2];
    r.add(r.address[0], hex4(*vendor));
    r.add(r.address[1], hex4(*product));
    r.add(r.address[2]);
    if (r.address.size() == 4) {
        const auto interfaceNumber = number(r.address[3], 0xFF, true);
        if (!interfaceNumber) {
            return false;
        }
        usb.interfaceNumber = static_cast<std::uint8_t>(*interfaceNumber);
        // Interface 0 is the one a name without a number means (PyVISA always spells it out).
        r.expanded.emplace_back(r.address[3]);
        if (*interfaceNumber != 0) {
            r.canonical.push_back(std::to_string(*interfaceNumber));
        }
    }
    r.parsed.address = std::move(usb);
    return true;
}

// PXI and FireWire: the word, the board and a class of theirs only; no transport here serves
// them, so their fields are not read.
bool readByShape(Reading& r)
{
    const bool pxi = r.parsed.interfaceType == kInterfacePxi;
    if (pxi && r.classIs("MEMACC")) {
        return r.address.empty();
    }
    if (pxi && r.classIs("BACKPLANE")) {
        if (r.address.size() != 1) {
            return false;
        }
    } else if (!r.classIs("INSTR", true) || r.address.empty() || r.address.size() > 3) {
        return false;
    }
    for (const std::string_view part : r.address) {
        r.add(part);
    }
    return true;
}

struct Grammar {
    std::string_view word;
    std::uint16_t interfaceType;
    bool (*read)(Reading&);
};

// Every interface the standard names. A word that is the start of another ("GPIB" of
// "GPIB-VXI") comes after it.
constexpr std::array<Grammar, 8> kGrammars{{
    {"GPIB-VXI", kInterfaceGpibVxi, readVxi},
    {"GPIB", kInterfaceGpib, readGpib},
    {"VXI", kInterfaceVxi, readVxi},
    {"ASRL", kInterfaceAsrl, readAsrl},
    {"PXI", kInterfacePxi, readByShape},
    {"TCPIP", kInterfaceTcpip, readTcpip},
    {"USB", kInterfaceUsb, readUsb},
    {"FIREWIRE", kInterfaceFirewire, readByShape},
}};

// The interface part: a word of the table, then a board number, or for ASRL an absolute path
// (the serial device's node; board 0). Malformed: a word of the table with a board out of range
// or a path that is none.
struct Interface {
    const Grammar* grammar = nullptr;
    unsigned board = 0;
    std::string_view path;
    bool malformed = false;
};

std::optional<Interface> readInterface(std::string_view part)
{
    for (const Grammar& grammar : kGrammars) {
        if (part.size() < grammar.word.size() ||
            !equalsIgnoringCase(part.substr(0, grammar.word.size()), grammar.word)) {
            continue;
        }
        const std::string_view rest = part.substr(grammar.word.size());
        if (grammar.interfaceType == kInterfaceAsrl && rest.starts_with("/")) {
            return Interface{&grammar, 0, rest, rest.size() < 2};
        }
        if (rest.empty()) {
            return Interface{&grammar, 0, {}, false};
        }
        if (!std::all_of(rest.begin(), rest.end(), isDigit)) {
            continue; // "USBScope" is no USB name; an alias, perhaps
        }
        const auto board = number(rest, 0xFFFF);
        return Interface{&grammar, board.value_or(0), {}, !board};
    }
    return std::nullopt;
}

// Letters, then the board number if any: the first part of a name of any interface.
bool isInterfacePart(std::string_view part)
{
    const auto letters = std::find_if_not(part.begin(), part.end(), isLetter);
    return letters != part.begin() && std::all_of(letters, part.end(), isDigit);
}

// A name of no interface the standard names: <letters>[board]::<part>::..., which a bus of its
// own may know; and its spelling to compare by.
bool hasGenericShape(std::span<const std::string_view> split)
{
    return split.size() >= 2 && isInterfacePart(split.front()) &&
           std::all_of(split.begin(), split.end(), isPartText);
}

std::string genericCanonicalName(std::string_view name)
{
    std::string canonical = upperCase(name);
    const std::size_t interfaceEnd = std::min(canonical.find(kSeparator), canonical.size());
    if (interfaceEnd > 0 && !isDigit(canonical[interfaceEnd - 1])) {
        canonical.insert(interfaceEnd, "0");
    }
    const std::size_t lastPart = canonical.rfind(kSeparator);
    const std::string_view resourceClass = lastPart == std::string::npos
                                               ? std::string_view()
                                               : std::string_view(canonical).substr(lastPart + 2);
    if (std::find(kResourceClasses.begin(), kResourceClasses.end(), resourceClass) ==
        kResourceClasses.end()) {
        canonical += "::INSTR";
    }
    return canonical;
}

// An alias: a letter, then letters, digits, "_", "-" and ".", and no interface word before a
// board (that is a name, "ASRL1"). What else may be an alias is for the configuration to
// widen; this is what one can be written as in every name field and on a command line.
bool isAliasText(std::string_view name)
{
    return !name.empty() && isLetter(name.front()) &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return isLetter(c) || isDigit(c) || c == '_' || c == '-' || c == '.';
           });
}

struct Parse {
    ParsedResourceName parsed;
    std::string canonical;
    bool isAlias = false;
};

Parse invalid()
{
    Parse result;
    result.parsed.status = VI_ERROR_INV_RSRC_NAME;
    return result;
}

Parse parseName(std::string_view name)
{
    Parse result = invalid();
    ParsedResourceName& parsed = result.parsed;
    const auto split = parts(name);
    if (!split || !std::all_of(split->begin(), split->end(), isPartText)) {
        return result;
    }
    const auto interface = readInterface(split->front());
    if (!interface) {
        result.isAlias = split->size() == 1 && isAliasText(name);
        return result;
    }
    if (interface->malformed) {
        return result;
    }
    const std::string lastPart = split->size() > 1 ? upperCase(split->back()) : std::string();
    const bool classGiven = std::find(kResourceClasses.begin(), kResourceClasses.end(), lastPart) !=
                            kResourceClasses.end();
    parsed.interfaceType = interface->grammar->interfaceType;
    parsed.board = static_cast<std::uint16_t>(interface->board);
    if (!interface->path.empty()) {
        parsed.address = AsrlAddress{std::string(interface->path)};
    }
    Reading reading{std::span(*split).subspan(1, split->size() - 1 - (classGiven ? 1 : 0)),
                    classGiven ? std::string_view(lastPart) : std::string_view(),
                    parsed,
                    {},
                    {}};
    if (!interface->grammar->read(reading)) {
        return invalid();
    }
    const std::string_view word = interface->grammar->word;
    const std::string prefix = interface->path.empty()
                                   ? std::string(word) + std::to_string(interface->board)
                                   : std::string(word) + std::string(interface->path);
    parsed.expanded = prefix;
    result.canonical = prefix;
    for (std::size_t i = 0; i < reading.expanded.size(); ++i) {
        parsed.expanded += kSeparator;
        parsed.expanded += reading.expanded[i];
    }
    for (const std::string& part : reading.canonical) {
        result.canonical += kSeparator;
        result.canonical += part;
    }
    parsed.expanded += kSeparator;
    parsed.expanded += parsed.resourceClass;
    result.canonical += kSeparator;
    result.canonical += parsed.resourceClass;
    parsed.status = VI_SUCCESS;
    return result;
}

} // namespace

ParsedResourceName parseResourceName(std::string_view name, const ResourceAliases& aliases)
{
    Parse result = parseName(name);
    if (result.isAlias) {
        // An alias stands for a name, never for another alias.
        const std::optional<std::string> meant = aliases.resolve(name);
        if (!meant) {
            ParsedResourceName unknown;
            unknown.status = VI_ERROR_RSRC_NFOUND;
            return unknown;
        }
        result = parseName(*meant);
        result.parsed.alias = name;
        return result.parsed;
    }
    if (result.parsed.status == VI_SUCCESS) {
        result.parsed.alias = aliases.aliasOf(result.canonical);
    }
    return result.parsed;
}

std::string_view interfaceWord(std::uint16_t interfaceType)
{
    for (const Grammar& grammar : kGrammars) {
        if (grammar.interfaceType == interfaceType) {
            return grammar.word;
        }
    }
    return {};
}

bool isResourceName(std::string_view name)
{
    const Parse result = parseName(name);
    if (result.parsed.status == VI_SUCCESS) {
        return true;
    }
    const auto split = parts(name);
    return split && hasGenericShape(*split) && !readInterface(split->front());
}

ViStatus checkResourceName(std::string_view name, const ResourceAliases& aliases)
{
    if (isResourceName(name)) {
        return VI_SUCCESS;
    }
    return parseName(name).isAlias ? parseResourceName(name, aliases).status
                                   : VI_ERROR_INV_RSRC_NAME;
}

std::string canonicalResourceName(std::string_view name)
{
    Parse result = parseName(name);
    return result.parsed.status == VI_SUCCESS ? std::move(result.canonical)
                                              : genericCanonicalName(name);
}

bool sameResource(std::string_view given, std::string_view listed)
{
    return canonicalResourceName(given) == canonicalResourceName(listed);
}
