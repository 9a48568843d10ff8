/*
 * Counts calls separately for each operation and returns the first matching rule's status, so rule
 * order settles overlaps.
 */
#include "fault_plan.h"

InjectedStatus FaultPlan::countCall(Operation operation)
{
    const unsigned call = ++m_calls[static_cast<std::size_t>(operation)];
    for (const FaultRule& rule : m_rules) {
        if (rule.operation == operation && (rule.callNumber == 0 || rule.callNumber == call)) {
            return {rule.status};
        }
    }
    return {};
}
