// The VISA operations a server library provides, by name, for the call log and fault rules.
#pragma once

#include "visa_operations.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#define BENCHTALK_OPERATION_ENUMERATOR(context, name, operation, ...) operation,
#define BENCHTALK_OPERATION_NAME(context, name, operation, ...) #name,

enum class Operation {
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_OPERATION_ENUMERATOR, BENCHTALK_OPERATION_ENUMERATOR, )
};

// In the order of Operation, sized by the list.
inline constexpr auto kOperationNames = std::to_array<std::string_view>(
    {BENCHTALK_VISA_OPERATIONS(BENCHTALK_OPERATION_NAME, BENCHTALK_OPERATION_NAME, )});

#undef BENCHTALK_OPERATION_ENUMERATOR
#undef BENCHTALK_OPERATION_NAME

inline constexpr std::size_t kOperationCount = kOperationNames.size();

// The operation's standard name, as the call log writes it.
constexpr std::string_view operationName(Operation operation)
{
    return kOperationNames[static_cast<std::size_t>(operation)];
}

inline std::optional<Operation> operationNamed(std::string_view name)
{
    for (std::size_t i = 0; i < kOperationNames.size(); ++i) {
        if (name == kOperationNames[i]) {
            return static_cast<Operation>(i);
        }
    }
    return std::nullopt;
}
