// Decodes a configured text value: \n \r \t \\ \0 \xHH escapes and {c*N} runs of one character.
#pragma once

#include <string>
#include <string_view>

struct DecodedText {
    std::string text;
    std::string error; // empty when the value decoded
};

DecodedText decodeTextValue(std::string_view raw);

// The text without blanks (spaces, tabs, carriage returns) at either end.
std::string_view trimmed(std::string_view text);
