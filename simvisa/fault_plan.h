// Injected faults: which call of which operation returns which status. An error replaces the
// call's work; a warning, as from a real library, comes with the work done.
#pragma once

#include "operations.h"
#include "transport.h"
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

    // Counts one call of the operation; the status injected into it, if any.
    InjectedStatus countCall(Operation operation);

  private:
    std::vector<FaultRule> m_rules;
    std::array<unsigned, kOperationCount> m_calls{};
};
