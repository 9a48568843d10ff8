/*
 * Converts text between UTF-8 and the platform's 8-bit encoding. Pure ASCII is copied as it is;
 * other text goes through UTF-16 on Windows and through iconv elsewhere. With iconv each thread
 * holds one converter per direction, which compares the codeset's name on each call and reopens
 * itself when that has changed. The kept codeset is the state the threads share, under a mutex;
 * once it is set, later changes of the locale no longer reach the conversions.
 */
#include "text_encoding.h"

#include <algorithm>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#endif

namespace {

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

#ifdef _WIN32

std::wstring widen(std::string_view text, UINT codePage)
{
    // The first call only measures, the second fills a string of that length. Empty text does not
    // get here, because it counts as ASCII.
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide, UINT codePage)
{
    const int size = static_cast<int>(wide.size());
    // For CP_UTF8 Windows refuses a default character and the best-fit flag, so both are left out
    // there.
    const char* fallback = codePage == CP_UTF8 ? nullptr : "?";
    // Without this flag a character the code page lacks becomes a look-alike (omega as "O").
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int length =
        WideCharToMultiByte(codePage, flags, wide.data(), size, nullptr, 0, fallback, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(codePage, flags, wide.data(), size, text.data(), length, fallback, nullptr);
    return text;
}

std::string convertToInstrument(std::string_view utf8)
{
    return narrow(widen(utf8, CP_UTF8), CP_ACP);
}

std::string convertFromInstrument(std::string_view bytes)
{
    // Without MB_ERR_INVALID_CHARS, undecodable bytes become U+FFFD or the code page's default.
    return narrow(widen(bytes, CP_ACP), CP_UTF8);
}

#else

// Length of the UTF-8 sequence a lead byte starts, so a bad character is skipped whole.
std::size_t utf8SequenceLength(unsigned char lead)
{
    // Lead byte 0xE2 gives 3; a stray continuation byte such as 0xA9 falls through to 1.
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

std::mutex g_keptMutex;
std::string g_keptCodeset; // empty: the locale's of the moment

std::string instrumentCodeset()
{
    {
        const std::lock_guard lock(g_keptMutex);
        if (!g_keptCodeset.empty()) {
            return g_keptCodeset;
        }
    }
    return nl_langinfo(CODESET);
}

// One converter per direction, reopened only when the encoding changes.
class Converter {
  public:
    Converter(bool toLocale) : m_toLocale(toLocale) {}
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { reset(); }

    std::string convert(std::string_view input, std::string_view replacement)
    {
        // With no converter for this encoding the text passes through unchanged.
        if (!open()) {
            return std::string(input);
        }
        std::string output;
        output.reserve(input.size() + 8);
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        while (inLeft > 0) {
            char buffer[256];
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t done = iconv(m_cd, &in, &inLeft, &out, &outLeft);
            output.append(buffer, static_cast<std::size_t>(out - buffer));
            // E2BIG only means the 256-byte buffer is full: iconv has moved `in` forward, so the
            // loop goes on with an empty buffer.
            if (done != static_cast<std::size_t>(-1) || errno == E2BIG) {
                continue;
            }
            // An invalid or incomplete character: mark it and go on after it.
            output += replacement;
            // Towards the locale the input is UTF-8, so an omega (CE A9) that Latin-1 lacks is
            // skipped as two bytes and gives one '?'. The other way, one byte is skipped for each
            // mark.
            const std::size_t skip =
                m_toLocale ? utf8SequenceLength(static_cast<unsigned char>(*in)) : 1;
            // A sequence cut off at the end must not run past it: a final 0xE2 asks for 3 bytes
            // with 1 left, and an unbounded step would wrap inLeft.
            const std::size_t step = std::min(skip, inLeft);
            in += step;
            inLeft -= step;
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        return output;
    }

  private:
    bool open()
    {
        const std::string codeset = instrumentCodeset();
        if (m_cd != reinterpret_cast<iconv_t>(-1) && codeset == m_codeset) {
            return true;
        }
        reset();
        m_codeset = codeset;
        m_cd = m_toLocale ? iconv_open(codeset.c_str(), "UTF-8")
                          : iconv_open("UTF-8", codeset.c_str());
        // After a failed open m_cd stays at -1, so the next call tries again even for the same
        // codeset.
        return m_cd != reinterpret_cast<iconv_t>(-1);
    }

    void reset()
    {
        if (m_cd != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(m_cd);
            m_cd = reinterpret_cast<iconv_t>(-1);
        }
    }

    bool m_toLocale;
    std::string m_codeset;
    iconv_t m_cd = reinterpret_cast<iconv_t>(-1);
};

std::string convertToInstrument(std::string_view utf8)
{
    // An iconv descriptor carries conversion state and must not be used by two threads at once,
    // hence one per thread.
    thread_local Converter converter(true);
    return converter.convert(utf8, "?");
}

std::string convertFromInstrument(std::string_view bytes)
{
    thread_local Converter converter(false);
    return converter.convert(bytes, "\xEF\xBF\xBD");
}

#endif

} // namespace

void keepInstrumentEncoding()
{
#ifndef _WIN32
    // Copied at once, since a later setlocale may overwrite the string nl_langinfo points to.
    const std::string codeset = nl_langinfo(CODESET);
    const std::lock_guard lock(g_keptMutex);
    g_keptCodeset = codeset;
#endif
}

std::string toInstrumentBytes(std::string_view utf8)
{
    return isAscii(utf8) ? std::string(utf8) : convertToInstrument(utf8);
}

std::string fromInstrumentBytes(std::string_view bytes)
{
    return isAscii(bytes) ? std::string(bytes) : convertFromInstrument(bytes);
}
