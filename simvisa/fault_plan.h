// Injected failures: which call of which operation returns which status instead of working.
#pragma once

#include "operations.h"
#include "visa_types.h"

#include <array>
#include <optional>
#include <vector>

struct FaultRule {
    Operation operation = Operation::OpenDefaultRM;
    ViStatus status = VI_ERROR_IO;
    unsigned callNumber = 0; // 1-based; 0 fails every call
};

class FaultPlan {
  public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<FaultRule> rules) : m_rules(std::move(rules)) {}

    // Counts one call of the operation; the status it must fail with, if any.
    std::optional<ViStatus> countCall(Operation operation);

  private:
    std::vector<FaultRule> m_rules;
    std::array<unsigned, kOperationCount> m_calls{};
};
