// The seven VISA operations the simulation provides, by name, for fault rules and the call log.
#pragma once

#include <optional>
#include <string_view>

enum class Operation { OpenDefaultRM, FindRsrc, FindNext, Open, Close, VPrintf, VScanf };

inline constexpr std::size_t kOperationCount = 7;

const char* operationName(Operation operation);
std::optional<Operation> operationNamed(std::string_view name);
