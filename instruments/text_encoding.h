// Text crosses the VISA boundary as 8-bit characters in the platform's encoding: the locale's
// on Linux, the ANSI code page on Windows. Inside BenchTalk all text is UTF-8.
#pragma once

#include <string>
#include <string_view>

// Characters the 8-bit encoding cannot hold become '?'.
std::string toInstrumentBytes(std::string_view utf8);

// Bytes that do not decode become U+FFFD, so nothing is dropped unseen.
std::string fromInstrumentBytes(std::string_view bytes);

// Takes the locale's encoding as it is now and keeps it, whatever a library later does to the
// process's locale (some call setlocale); called once at start-up, before any library loads.
// Until then the conversions follow the locale of the moment. No effect on Windows, whose code
// page no library changes.
void keepInstrumentEncoding();
