#include "command.h"

#include "buffer_io.h"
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

} // namespace

ViStatus sendCommand(const VisaFunctions* visa, InstrumentTable& table, int position,
                     std::string_view command)
{
    if (visa == nullptr) {
        return VI_ERROR_LIBRARY_NFOUND;
    }
    if (!isSlotPosition(position)) {
        return VI_ERROR_INV_OBJECT;
    }
    const std::string bytes = toInstrumentBytes(trimSpaces(command));
    // The line feed in the format ends the message (flush and END).
    return visaPrintf(*visa, table.sessions[static_cast<std::size_t>(position)], "%s\n",
                      bytes.c_str());
}

std::string readResponse(const VisaFunctions* visa, InstrumentTable& table, int position)
{
    if (visa == nullptr) {
        return "Read failed: no VISA library";
    }
    if (!isSlotPosition(position)) {
        return "Read failed: no instrument selected";
    }
    const ViStatus status =
        readAnswer(*visa, table.sessions[static_cast<std::size_t>(position)], table.response);
    if (viFailed(status)) {
        return "Read failed: " + statusName(status) + " (" + statusHex(status) + ")";
    }
    return visibleText(table.response);
}
