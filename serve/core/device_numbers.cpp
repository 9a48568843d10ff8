/*
 * Remembers which number belongs to which resource name, from one run to the next. Reading turns
 * the file into a map and notes each line it refuses; numbering then looks up the resources found
 * now and adds the new ones to that map; writing puts the whole map back. The changed flag links
 * the steps: reading and numbering set it when the map no longer matches the file, and nothing
 * here clears it. Within the map no two names share a number.
 */
#include "device_numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serve {
namespace {

// Far beyond any bench; a larger file is no file of ours.
constexpr std::streamsize largestFile = 1 << 20;
// Starts with '#', so readDeviceNumbers skips it as a comment.
constexpr std::string_view heading =
    "# benchtalk-serve device numbers: number, space, resource name";

// Ten digits are enough for the largest 32-bit number, 4294967295, and cannot overflow the wider
// value, so one range check after the loop suffices. "0" is accepted but "01" is not.
std::optional<unsigned> numberIn(std::string_view text)
{
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > std::numeric_limits<unsigned>::max()) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

// A resource name as the library gives one: printable, no spaces.
bool plausibleResourceName(std::string_view name)
{
    return !name.empty() && name.size() <= 256 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a folder.
std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

DeviceNumbers readDeviceNumbers(const std::string& path)
{
    DeviceNumbers numbers;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (errno != ENOENT) {
            numbers.problems.push_back(path + ": " + std::strerror(errno));
        }
        return numbers; // a first run: nothing remembered yet
    }
    // One byte more than the limit is asked for, which tells a file of exactly the limit from a
    // larger one without trusting a reported size.
    std::string text(static_cast<std::size_t>(largestFile) + 1, '\0');
    file.read(text.data(), largestFile + 1);
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (static_cast<std::streamsize>(text.size()) > largestFile) {
        numbers.problems.push_back(path + ": larger than a device numbers file can be; not read");
        numbers.changed = true;
        return numbers;
    }
    std::set<unsigned> taken;
    std::istringstream lines(text);
    std::string line;
    unsigned lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = path + " line " + std::to_string(lineNumber) + ": ";
        // Split at the first space. A second space, or a carriage return at the end, falls into
        // the name and makes plausibleResourceName refuse the line.
        const std::size_t space = line.find(' ');
        const std::optional<unsigned> number =
            space == std::string::npos ? std::nullopt : numberIn(line.substr(0, space));
        const std::string name = space == std::string::npos ? "" : line.substr(space + 1);
        if (!number || !plausibleResourceName(name)) {
            numbers.problems.push_back(where + "not a number and a resource name; dropped");
        } else if (numbers.byResource.count(name) != 0) {
            numbers.problems.push_back(where + name + " numbered twice; the first kept");
        } else if (taken.count(*number) != 0) {
            numbers.problems.push_back(where + "number " + std::to_string(*number) +
                                       " given twice; the first kept");
        } else {
            numbers.byResource.emplace(name, *number);
            taken.insert(*number);
            // An accepted line skips the assignment below; only the three refusals reach it and
            // mark the file for rewriting.
            continue;
        }
        numbers.changed = true;
    }
    if (!text.empty() && text.back() != '\n') {
        numbers.changed = true; // a cut-off last line, taken or not, is written out whole
    }
    return numbers;
}

// Numbers of instruments that are absent now stay taken, so a newcomer never inherits one. With 0
// and 2 remembered, the first new resource gets 1 and the next gets 3. New names are numbered in
// the order of the list given.
std::vector<ServedInstrument> numberInstruments(DeviceNumbers& numbers,
                                                const std::vector<std::string>& resources)
{
    std::set<unsigned> taken;
    for (const auto& [name, number] : numbers.byResource) {
        taken.insert(number);
    }
    std::vector<ServedInstrument> served;
    std::set<std::string> seen;
    for (const std::string& name : resources) {
        if (!seen.insert(name).second) {
            continue; // found twice (by two expressions) is one instrument
        }
        auto known = numbers.byResource.find(name);
        if (known == numbers.byResource.end()) {
            unsigned lowest = 0;
            while (taken.count(lowest) != 0) {
                ++lowest;
            }
            taken.insert(lowest);
            known = numbers.byResource.emplace(name, lowest).first;
            numbers.changed = true;
        }
        served.push_back({known->second, name});
    }
    std::sort(
        served.begin(), served.end(),
        [](const ServedInstrument& a, const ServedInstrument& b) { return a.number < b.number; });
    return served;
}

bool writeDeviceNumbers(const std::string& path, const DeviceNumbers& numbers, std::string& error)
{
    std::vector<std::pair<unsigned, std::string>> lines;
    for (const auto& [name, number] : numbers.byResource) {
        lines.emplace_back(number, name);
    }
    // The map is ordered by name; sorting the pairs puts the file in number order.
    std::sort(lines.begin(), lines.end());
    std::string text(heading);
    text += '\n';
    for (const auto& [number, name] : lines) {
        text += std::to_string(number) + ' ' + name + '\n';
    }

    // The result of mkdir is not looked at: the folder usually exists already, and a real failure
    // shows when the temporary file cannot be made. Only the last folder of the path is created.
    const std::string folder = folderOf(path);
    ::mkdir(folder.c_str(), 0755); // the folder's own, where the service manager made none
    // Placed beside the target because rename replaces a file atomically only within one file
    // system. mkostemp fills in the X's in place, so this string then holds the real name.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp creates the file for its owner alone; this lets others read it.
    bool written = ::fchmod(fd, 0644) == 0;
    const char* data = text.data();
    std::size_t left = text.size();
    // write may take only part of the data, so the loop moves on by what was taken. An interrupted
    // call is repeated; any other failure ends the loop.
    while (written && left > 0) {
        const ssize_t count = ::write(fd, data, left);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        written = count > 0;
        if (written) {
            data += count;
            left -= static_cast<std::size_t>(count);
        }
    }
    // On disk before the rename, so the name never points at an empty file after a power cut.
    written = written && ::fsync(fd) == 0;
    // Saved here because close may overwrite the reason a write or sync failed. The message below
    // uses it unless it was the rename that failed.
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : savedErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a power cut. Failure is not
    // reported, since the new file is already in place.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

} // namespace serve
