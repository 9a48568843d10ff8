/*
 * Turns an operation into its name by using the enumerator's value as an index, and back by a
 * linear, case-sensitive search whose matching index becomes the enumerator.
 */
#include "operations.h"

#include <array>

namespace {

constexpr std::array<const char*, kOperationCount> kNames{
    "viOpenDefaultRM", "viFindRsrc", "viFindNext", "viOpen", "viClose", "viVPrintf", "viVScanf",
};

} // namespace

const char* operationName(Operation operation)
{
    return kNames[static_cast<std::size_t>(operation)];
}

std::optional<Operation> operationNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name == kNames[i]) {
            return static_cast<Operation>(i);
        }
    }
    return std::nullopt;
}
