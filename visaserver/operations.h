// The VISA operations a server library provides, by name, for the call log and fault rules.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

enum class Operation {
    OpenDefaultRM,
    FindRsrc,
    FindNext,
    Open,
    Close,
    VPrintf,
    VScanf,
    // Beyond the app's seven: what other VISA clients call on a message-based session.
    ParseRsrc,
    ParseRsrcEx,
    Write,
    Read,
    GetAttribute,
    SetAttribute,
    Clear,
    ReadSTB,
    AssertTrigger,
    Flush,
    StatusDesc,
    Lock,
    Unlock,
    GpibControlREN,
    DisableEvent,
    DiscardEvents,
};

// In the order of Operation.
inline constexpr std::array<const char*, 23> kOperationNames{
    "viOpenDefaultRM",  "viFindRsrc",     "viFindNext",      "viOpen",        "viClose",
    "viVPrintf",        "viVScanf",       "viParseRsrc",     "viParseRsrcEx", "viWrite",
    "viRead",           "viGetAttribute", "viSetAttribute",  "viClear",       "viReadSTB",
    "viAssertTrigger",  "viFlush",        "viStatusDesc",    "viLock",        "viUnlock",
    "viGpibControlREN", "viDisableEvent", "viDiscardEvents",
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
