/*
 * Takes the characters before the first NUL, looking at no more than 200, and decodes only those:
 * "OK", NUL, "old" gives "OK".
 */
#include "text_buffer.h"

#include "text_encoding.h"

#include <cstring>
#include <string_view>

std::string visibleText(const TextBuffer200& buffer)
{
    const char* begin = buffer.chars.data();
    const void* nul = std::memchr(begin, '\0', TextBuffer200::kCharacters);
    const std::size_t length = nul != nullptr
                                   ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin)
                                   : TextBuffer200::kCharacters;
    return fromInstrumentBytes(std::string_view(begin, length));
}
