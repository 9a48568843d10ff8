// The VISA operations a server library provides, by name, for the call log and fault rules.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

enum class Operation { OpenDefaultRM, FindRsrc, FindNext, Open, Close, VPrintf, VScanf };

// In the order of Operation.
inline constexpr std::array<const char*, 7> kOperationNames{
    "viOpenDefaultRM", "viFindRsrc", "viFindNext", "viOpen", "viClose", "viVPrintf", "viVScanf",
};

inline constexpr std::size_t kOperationCount = kOperationNames.size();

inline std::optional<Operation> operationNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
        if (name == kOperationNames[i]) {
            return static_cast<Operation>(i);
        }
    }
    return std::nullopt;
}
