// A fixed 200-character buffer that the VISA library writes text into.
#pragma once

#include <array>
#include <cstddef>
#include <string>

struct TextBuffer200 {
    static constexpr std::size_t kCharacters = 200;

    // Never cleared between uses: a shorter text leaves an older one's tail behind its NUL.
    // The last element is the terminating NUL and stays NUL.
    std::array<char, kCharacters + 1> chars{};
};

// The buffer's characters before the first NUL (all 200 when there is none), as UTF-8.
std::string visibleText(const TextBuffer200& buffer);
