// The VISA operations a server library provides, by name, for the call log and fault rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

enum class Operation { OpenDefaultRM, FindRsrc, FindNext, Open, Close, VPrintf, VScanf };

inline constexpr std::size_t kOperationCount = 7;

const char* operationName(Operation operation);
std::optional<Operation> operationNamed(std::string_view name);
