#include "command.h"

#include "buffer_io.h"
#include "failure_words.h"
#include "text_encoding.h"
#include "visa_status.h"

namespace {

// Only U+0020: tabs and carriage returns at the ends are part of what the user meant.
std::string_view trimSpaces(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

constexpr const char* kNoLibrary = "no VISA library";
constexpr const char* kNoSelection = "no instrument selected";

// "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing in 2 s — ...": the name
// to look up and the code a library logs come first, then what to do about it where we know.
std::string failed(const char* action, FailedStep step, ViStatus status)
{
    std::string text =
        std::string(action) + " failed: " + statusName(status) + " (" + statusHex(status) + ")";
    if (const std::string words = plainWords(status, step); !words.empty()) {
        text += ": " + words;
    }
    return text;
}

std::string failed(const char* action, const char* reason)
{
    return std::string(action) + " failed: " + reason;
}

} // namespace

std::string sendCommand(const VisaFunctions* visa, InstrumentTable& table, int position,
                        std::string_view command)
{
    if (visa == nullptr) {
        return failed("Send", kNoLibrary);
    }
    if (!isSlotPosition(position)) {
        return failed("Send", kNoSelection);
    }
    const std::string bytes = toInstrumentBytes(trimSpaces(command));
    // The line feed in the format ends the message (flush and END).
    const ViStatus status = visaPrintf(*visa, table.sessions[static_cast<std::size_t>(position)],
                                       "%s\n", bytes.c_str());
    return viFailed(status) ? failed("Send", FailedStep::Send, status) : std::string();
}

std::string readResponse(const VisaFunctions* visa, InstrumentTable& table, int position, bool* cut)
{
    if (cut != nullptr) {
        *cut = false;
    }
    if (visa == nullptr) {
        return failed("Read", kNoLibrary);
    }
    if (!isSlotPosition(position)) {
        return failed("Read", kNoSelection);
    }
    const ViStatus status =
        readAnswer(*visa, table.sessions[static_cast<std::size_t>(position)], table.response);
    if (viFailed(status)) {
        return failed("Read", FailedStep::Read, status);
    }
    if (cut != nullptr) {
        *cut = status == VI_SUCCESS_MAX_CNT;
    }
    return visibleText(table.response);
}
