#include "serial_names.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

namespace asrl {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNumberedPort = "ttyS";

// n for ttySn, none for any other name.
std::optional<unsigned> numberedPort(std::string_view name)
{
    if (!name.starts_with(kNumberedPort) || name.size() == kNumberedPort.size()) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(kNumberedPort.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

// The serial core makes every port its driver may have; one whose "type" is 0 found no UART.
bool hasHardware(const fs::path& ttyEntry)
{
    std::ifstream type(ttyEntry / "type");
    int portType = -1;
    if (!(type >> portType)) {
        return true; // not a serial-core port: its device is there
    }
    return portType != 0;
}

// The link under serial/by-id that leads to `node`, if any: its name stays across replugs.
std::optional<fs::path> stableName(const fs::path& devices, const fs::path& node)
{
    std::error_code error;
    const fs::path target = fs::canonical(node, error);
    if (error) {
        return std::nullopt;
    }
    std::vector<fs::path> links;
    for (const auto& entry : fs::directory_iterator(devices / "serial" / "by-id", error)) {
        const fs::path resolved = fs::canonical(entry.path(), error);
        if (!error && resolved == target) {
            links.push_back(entry.path());
        }
    }
    if (links.empty()) {
        return std::nullopt;
    }
    return *std::min_element(links.begin(), links.end());
}

} // namespace

std::string deviceNodeOf(const AsrlAddress& address, std::uint16_t board)
{
    if (!address.path.empty()) {
        return address.path;
    }
    if (board == 0) {
        return {};
    }
    return "/dev/" + std::string(kNumberedPort) + std::to_string(board - 1);
}

std::vector<std::string> listSerialResources(const TtyRoots& roots)
{
    std::vector<std::pair<unsigned, std::string>> numbered;
    std::vector<std::pair<std::string, std::string>> others; // by the tty's own name
    std::error_code error;
    const fs::path devices(roots.devices);
    for (const auto& entry : fs::directory_iterator(roots.ttyClass, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code missing;
        if (!fs::exists(entry.path() / "device", missing) || !hasHardware(entry.path())) {
            continue; // virtual consoles, ptys and the like have no device behind them
        }
        const fs::path node = devices / name;
        if (!fs::exists(node, missing)) {
            continue;
        }
        if (const std::optional<unsigned> number = numberedPort(name)) {
            numbered.emplace_back(*number, "ASRL" + std::to_string(*number + 1) + "::INSTR");
            continue;
        }
        const fs::path path = stableName(devices, node).value_or(node);
        others.emplace_back(name, "ASRL" + path.string() + "::INSTR");
    }
    std::sort(numbered.begin(), numbered.end());
    std::sort(others.begin(), others.end());
    std::vector<std::string> names;
    names.reserve(numbered.size() + others.size());
    for (auto& [number, name] : numbered) {
        names.push_back(std::move(name));
    }
    for (auto& [tty, name] : others) {
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace asrl
