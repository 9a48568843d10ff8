#include "command.h"

#include "buffer_io.h"
#include "failure_words.h"
#include "text_encoding.h"
#include "visa_status.h"

#include <algorithm>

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

// Characters as the user counts them: UTF-8 continuation bytes do not start one.
std::size_t characterCount(std::string_view utf8)
{
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

constexpr const char* kNoLibrary = "no VISA library";
constexpr const char* kNoSelection = "no instrument selected";

// "Read failed: VI_ERROR_TMO (0xBFFF0015): the instrument sent nothing in 2 s — ...": the name
// to look up and the code a library logs come first, then what to do about it where we know.
// A code with no name is shown once.
std::string failed(const char* action, FailedStep step, ViStatus status)
{
    const std::string name = statusName(status);
    const std::string hex = statusHex(status);
    std::string text =
        std::string(action) + " failed: " + (name == hex ? hex : name + " (" + hex + ")");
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
    const std::string_view trimmed = trimSpaces(command);
    // "%s" ends at a NUL, so a command holding one (pasted) goes out up to it, and says so.
    const std::string_view sendable = trimmed.substr(0, trimmed.find('\0'));
    const std::string bytes = toInstrumentBytes(sendable);
    // The line feed in the format ends the message (flush and END).
    const ViStatus status = visaPrintf(*visa, table.sessions[static_cast<std::size_t>(position)],
                                       "%s\n", bytes.c_str());
    if (viFailed(status)) {
        return failed("Send", FailedStep::Send, status);
    }
    if (sendable.size() < trimmed.size()) {
        const std::size_t sent = characterCount(sendable);
        return "Sent only the first " + std::to_string(sent) + " of " +
               std::to_string(characterCount(trimmed)) + " characters: character " +
               std::to_string(sent + 1) + " is a NUL, which cannot be sent";
    }
    return {};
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
    const BufferCall read =
        readAnswer(*visa, table.sessions[static_cast<std::size_t>(position)], table.response);
    if (read.wrotePastBuffer) {
        return failed("Read", overrunWords(read).c_str());
    }
    if (viFailed(read.status)) {
        return failed("Read", FailedStep::Read, read.status);
    }
    if (cut != nullptr) {
        *cut = read.status == VI_SUCCESS_MAX_CNT;
    }
    return visibleText(table.response);
}
