/*
 * Turns fault names into switches and joins two sets of them. arm adds to what is already set, so
 * several faults can be armed one after the other, and merge does the same for a whole set.
 */
#include "server_faults.h"

#include <charconv>
#include <string>

namespace {

// The digits must fill the rest of the name: "error=17" gives 17, while "error=", "error=x" and
// "error=9x" give nothing.
std::optional<std::size_t> numberAfter(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    std::size_t value = 0;
    const std::string_view digits = name.substr(prefix.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

bool ServerFaults::arm(std::string_view name)
{
    if (name == "drop") {
        dropMidAnswer = true;
    } else if (name == "silent") {
        neverAnswer = true;
    } else if (name == "stale-xid") {
        staleXid = true;
    } else if (name == "reset") {
        resetMidAnswer = true;
    } else if (name == "garbage") {
        garbage = true;
    } else if (name == "huge-record") {
        hugeRecord = true;
    } else if (name == "overlong") {
        overlongAnswer = true;
    } else if (name == "refuse-lock") {
        refuseLock = true;
    } else if (name == "truncate-intr") {
        truncateInterrupt = true;
    } else if (const auto code = numberAfter(name, "error=")) {
        // Any number is taken here, 0 included, unlike a fragment size.
        errorCode = static_cast<std::uint32_t>(*code);
    } else if (const auto size = numberAfter(name, "fragment="); size && *size > 0) {
        // A size of 0 is refused as an unknown name, because markRecord reads 0 as "one fragment".
        fragmentSize = *size;
    } else {
        return false;
    }
    return true;
}

void ServerFaults::merge(const ServerFaults& other)
{
    dropMidAnswer = dropMidAnswer || other.dropMidAnswer;
    neverAnswer = neverAnswer || other.neverAnswer;
    staleXid = staleXid || other.staleXid;
    resetMidAnswer = resetMidAnswer || other.resetMidAnswer;
    garbage = garbage || other.garbage;
    hugeRecord = hugeRecord || other.hugeRecord;
    overlongAnswer = overlongAnswer || other.overlongAnswer;
    refuseLock = refuseLock || other.refuseLock;
    truncateInterrupt = truncateInterrupt || other.truncateInterrupt;
    // Numbers cannot be joined as the flags are: the one in `other` wins when it is set, and
    // otherwise the present one stays.
    if (other.errorCode) {
        errorCode = other.errorCode;
    }
    if (other.fragmentSize) {
        fragmentSize = other.fragmentSize;
    }
}
