/*
 * Turns completion codes into text and text back into codes, with one constant table as the source
 * for both directions. Lookups by code or by name walk that table from the top and stop at the
 * first match. A code without a row still has a textual form: the name lookup falls back to hex,
 * and the text parser reads that hex back into the same code. The description lookup has no such
 * fallback and gives nothing instead. No mutable state is involved, so the functions need no
 * locking and no order of calls.
 */
#include "visa_status.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace {

// The member order is also the order of the values in each row and of the names bound in the
// lookup loops. Swapping the two text members would still compile, but names and descriptions
// would change places. Both point to string literals, so a row owns no memory.
struct KnownStatus {
    ViStatus code;
    const char* name;
    const char* description;
};

// The one list of codes by name, read both ways, and what each means.
// Sized by its rows, so a new status is one row.
constexpr auto kStatusNames = std::to_array<KnownStatus>({
    {VI_SUCCESS, "VI_SUCCESS", "Operation completed successfully."},
    {VI_SUCCESS_EVENT_EN, "VI_SUCCESS_EVENT_EN", "The event was already enabled."},
    {VI_SUCCESS_QUEUE_NEMPTY, "VI_SUCCESS_QUEUE_NEMPTY", "More events wait in the queue."},
    {VI_WARN_QUEUE_OVERFLOW, "VI_WARN_QUEUE_OVERFLOW",
     "The event queue was full: events that came meanwhile were lost."},
    {VI_SUCCESS_EVENT_DIS, "VI_SUCCESS_EVENT_DIS", "The event was already disabled."},
    {VI_SUCCESS_QUEUE_EMPTY, "VI_SUCCESS_QUEUE_EMPTY", "The event queue was already empty."},
    {VI_SUCCESS_TERM_CHAR, "VI_SUCCESS_TERM_CHAR",
     "The termination character was read; no END indicator came."},
    {VI_SUCCESS_MAX_CNT, "VI_SUCCESS_MAX_CNT",
     "The number of bytes asked for was read; no END indicator and no termination character came."},
    {VI_SUCCESS_NESTED_SHARED, "VI_SUCCESS_NESTED_SHARED",
     "A shared lock was taken again on a session that held one."},
    {VI_SUCCESS_NESTED_EXCLUSIVE, "VI_SUCCESS_NESTED_EXCLUSIVE",
     "An exclusive lock was taken again on a session that held one."},
    {VI_WARN_NULL_OBJECT, "VI_WARN_NULL_OBJECT", "The object given is VI_NULL: nothing to close."},
    {VI_WARN_UNKNOWN_STATUS, "VI_WARN_UNKNOWN_STATUS",
     "The status code given is not one this library knows."},
    {VI_WARN_CONFIG_NLOADED, "VI_WARN_CONFIG_NLOADED",
     "The configuration could not be loaded in full; the rest of it is in use."},
    {VI_ERROR_SYSTEM_ERROR, "VI_ERROR_SYSTEM_ERROR", "Unknown system error."},
    {VI_ERROR_INV_OBJECT, "VI_ERROR_INV_OBJECT", "The session or object given is not open."},
    {VI_ERROR_RSRC_LOCKED, "VI_ERROR_RSRC_LOCKED", "Another session holds a lock on the resource."},
    {VI_ERROR_INV_EXPR, "VI_ERROR_INV_EXPR", "The search expression is not valid."},
    {VI_ERROR_RSRC_NFOUND, "VI_ERROR_RSRC_NFOUND",
     "No resource of that name, or too little location information."},
    {VI_ERROR_INV_RSRC_NAME, "VI_ERROR_INV_RSRC_NAME", "The resource name is not valid."},
    {VI_ERROR_INV_ACC_MODE, "VI_ERROR_INV_ACC_MODE", "The access mode is not valid."},
    {VI_ERROR_TMO, "VI_ERROR_TMO", "The time-out ran out before the operation completed."},
    {VI_ERROR_NSUP_ATTR, "VI_ERROR_NSUP_ATTR", "The attribute is not supported by this resource."},
    {VI_ERROR_NSUP_ATTR_STATE, "VI_ERROR_NSUP_ATTR_STATE",
     "The attribute cannot take that value here."},
    {VI_ERROR_ATTR_READONLY, "VI_ERROR_ATTR_READONLY", "The attribute can be read, not set."},
    {VI_ERROR_INV_LOCK_TYPE, "VI_ERROR_INV_LOCK_TYPE", "The lock type is not valid."},
    {VI_ERROR_INV_ACCESS_KEY, "VI_ERROR_INV_ACCESS_KEY",
     "The access key does not open the lock that is held."},
    {VI_ERROR_INV_EVENT, "VI_ERROR_INV_EVENT", "The event type is not valid for this resource."},
    {VI_ERROR_INV_MECH, "VI_ERROR_INV_MECH", "The event mechanism is not valid."},
    {VI_ERROR_HNDLR_NINSTALLED, "VI_ERROR_HNDLR_NINSTALLED", "No handler is installed."},
    {VI_ERROR_INV_HNDLR_REF, "VI_ERROR_INV_HNDLR_REF",
     "The handler is not installed, or not with this user handle."},
    {VI_ERROR_INV_CONTEXT, "VI_ERROR_INV_CONTEXT", "The event context is not valid."},
    {VI_ERROR_NENABLED, "VI_ERROR_NENABLED", "The event is not enabled for queueing."},
    {VI_ERROR_ALLOC, "VI_ERROR_ALLOC", "Not enough memory for the operation."},
    {VI_ERROR_INV_MASK, "VI_ERROR_INV_MASK", "The buffer mask names no valid flush."},
    {VI_ERROR_IO, "VI_ERROR_IO", "Input or output failed on the bus."},
    {VI_ERROR_INV_FMT, "VI_ERROR_INV_FMT", "The format is not valid."},
    {VI_ERROR_NSUP_FMT, "VI_ERROR_NSUP_FMT", "The format is valid but not supported."},
    {VI_ERROR_NSUP_OPER, "VI_ERROR_NSUP_OPER", "The operation is not supported by this resource."},
    {VI_ERROR_RSRC_BUSY, "VI_ERROR_RSRC_BUSY",
     "The resource is in use by another program or driver."},
    {VI_ERROR_INV_PARAMETER, "VI_ERROR_INV_PARAMETER", "A parameter is not valid."},
    {VI_ERROR_INV_PROT, "VI_ERROR_INV_PROT", "The protocol is not valid."},
    {VI_ERROR_INV_MODE, "VI_ERROR_INV_MODE", "The mode is not valid."},
    {VI_ERROR_SESN_NLOCKED, "VI_ERROR_SESN_NLOCKED", "The session holds no lock on the resource."},
    {VI_ERROR_LIBRARY_NFOUND, "VI_ERROR_LIBRARY_NFOUND",
     "A library the operation needs was not found."},
    {VI_ERROR_CONN_LOST, "VI_ERROR_CONN_LOST", "The connection to the resource was lost."},
    {VI_ERROR_NPERMISSION, "VI_ERROR_NPERMISSION", "No permission to access the resource."},
    {VI_ERROR_ABORT, "VI_ERROR_ABORT",
     "The operation was cut short: its session was closed or its job terminated."},
    {VI_ERROR_INV_DEGREE, "VI_ERROR_INV_DEGREE", "The degree given is not valid."},
    {VI_ERROR_INV_JOB_ID, "VI_ERROR_INV_JOB_ID",
     "The job given is none of this session's jobs under way."},
    {VI_WARN_NSUP_BUF, "VI_WARN_NSUP_BUF",
     "A buffer named in the mask is not one this session has; the others were set."},
});

} // namespace

// The cast to unsigned prints a negative code as its 32-bit pattern: VI_ERROR_TMO, held as
// -1073807339, gives "0xBFFF0015".
std::string statusHex(ViStatus status)
{
    // The prefix, eight digits and the closing null take 11 of the 16 bytes, so the text is not
    // cut.
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "0x%08X", static_cast<unsigned>(status));
    // The returned std::string copies the characters up to the null, so nothing refers to the
    // local array afterwards.
    return text.data();
}

std::string statusName(ViStatus status)
{
    for (const auto& [code, name, description] : kStatusNames) {
        if (code == status) {
            return name;
        }
    }
    // An unlisted code keeps its value in the text, so the result is not empty and can be given to
    // statusFromText.
    return statusHex(status);
}

// The prefix picks the way of reading: text that starts with 0x and has more after it is read as
// hex and does not reach the name search. Names must match exactly, so "vi_error_tmo" or a name
// with a blank around it gives nullopt, as empty text does.
std::optional<ViStatus> statusFromText(std::string_view text)
{
    // The size test keeps the two index reads in range and asks for at least one character after
    // the prefix. A bare "0x" goes on to the name search and finds nothing there.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view digits = text.substr(2);
        // Unsigned, because error patterns such as 0xBFFF0015 exceed the largest ViInt32 and would
        // be refused as out of range. More than 32 bits, as in "0x1BFFF0015", is an error; fewer
        // digits are accepted, so "0x15" gives 21.
        std::uint32_t bits = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), bits, 16);
        // from_chars reports success when it stops at a character that is no hex digit, so the end
        // is checked too: "0x12G" would otherwise be read as 0x12.
        if (error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return toViStatus(bits);
    }
    for (const auto& [code, name, description] : kStatusNames) {
        if (text == name) {
            return code;
        }
    }
    return std::nullopt;
}

std::optional<std::string> statusDescription(ViStatus status)
{
    for (const auto& [code, name, description] : kStatusNames) {
        if (code == status) {
            // The first operand is made a std::string because two character pointers cannot be
            // added. VI_ERROR_IO gives "VI_ERROR_IO: Input or output failed on the bus."
            return std::string(name) + ": " + description;
        }
    }
    return std::nullopt;
}
