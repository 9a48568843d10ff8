// A VISA library that misbehaves on purpose, one way per run: BENCHTALK_HOSTILE names the case
// from the table below. BENCHTALK_HOSTILE_INSTRUMENTS and BENCHTALK_HOSTILE_DELAY_MS override a
// case's number of instruments and its slow read's delay. Calls go to the same call log as the
// simulated library's (BENCHTALK_SIM_LOG), one line each. Built without viFindNext when
// HOSTILE_WITHOUT_FIND_NEXT or HOSTILE_WITHOUT_SCANF is defined, for a library that loads but
// is incomplete.
#include "visa_operations.h"
#include "visa_status.h"
#include "visa_types.h"

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif
#include <unistd.h>

namespace {

enum class Descriptor { Plain, Fill255, Fill256, Overrun300, Overrun70000 };
enum class Sessions { Distinct, Zero, Same };
enum class Answer {
    Identity,
    FullNoNul,
    EmbeddedNul,
    Controls,
    Bidi,
    LiteralPictures,
    StaleTail,
    OvercountedShort,
    Overrun300,
    Overrun70000,
    Units,
    DefaultIgnorables
};

// What the library does to the process when it is loaded.
enum class OnLoad { Nothing, OwnSigtermHandler, IgnoreSigterm, Slow };

constexpr ViUInt32 kHonestCount = 0xFFFFFFFEu; // stands for "the number of instruments"

struct Misbehaviour {
    const char* name;
    int instruments = 2;
    ViUInt32 reportedCount = kHonestCount;
    bool endlessFindNext = false;
    Descriptor descriptor = Descriptor::Plain;
    Sessions sessions = Sessions::Distinct;
    Answer answer = Answer::Identity;
    // The status every call returns in place of VI_SUCCESS, or only call `failingCall` of
    // operation `failingOperation` when that is set.
    ViStatus status = VI_SUCCESS;
    const char* failingOperation = nullptr;
    int failingCall = 0;
    // Reads from number `slowReadsFrom` on (1 is discovery's first) take `delayMs` each.
    int slowReadsFrom = 0;
    int delayMs = 0;
    // Sessions, find lists and counts written as 8 bytes, as a library built with 64-bit
    // ViSession and ViUInt32 does.
    bool wideOutParameters = false;
    // Reads from the second on write to a socket whose reader is gone, and fail.
    bool brokenPipeOnRead = false;
    // viOpenDefaultRM sets the C locale, as some libraries do for their own parsing.
    bool setsLocale = false;
    // viOpenDefaultRM takes `delayMs` before it returns.
    bool slowResourceManager = false;
    OnLoad onLoad = OnLoad::Nothing;
};

const Misbehaviour kCases[] = {
    {.name = "sound"},
    {.name = "descriptor_255_without_nul", .descriptor = Descriptor::Fill255},
    {.name = "descriptor_256_without_nul", .descriptor = Descriptor::Fill256},
    {.name = "descriptor_overrun_300", .descriptor = Descriptor::Overrun300},
    {.name = "count_0_with_a_match", .reportedCount = 0},
    {.name = "count_2_pow_31", .reportedCount = 0x80000000u},
    {.name = "count_0xFFFFFFFF", .reportedCount = 0xFFFFFFFFu},
    {.name = "find_next_never_stops", .reportedCount = 1000, .endlessFindNext = true},
    {.name = "sessions_all_0", .sessions = Sessions::Zero},
    {.name = "sessions_all_the_same", .sessions = Sessions::Same},
    {.name = "answer_fills_the_buffer_without_nul", .answer = Answer::FullNoNul},
    {.name = "answer_with_nuls", .answer = Answer::EmbeddedNul},
    {.name = "answer_with_controls_and_escapes", .answer = Answer::Controls},
    {.name = "answer_with_bidi_overrides", .answer = Answer::Bidi},
    {.name = "answer_with_literal_control_pictures", .answer = Answer::LiteralPictures},
    {.name = "answer_short_without_nul_after_a_long_one", .answer = Answer::StaleTail},
    {.name = "answer_overrun_300_ignoring_count", .answer = Answer::Overrun300},
    {.name = "answer_overcounted_short_without_nul", .answer = Answer::OvercountedShort},
    {.name = "answer_overrun_70000_ignoring_count", .answer = Answer::Overrun70000},
    {.name = "descriptor_overrun_70000", .descriptor = Descriptor::Overrun70000},
    {.name = "out_parameters_8_bytes_wide", .wideOutParameters = true},
    {.name = "broken_pipe_on_read", .instruments = 1, .brokenPipeOnRead = true},
    {.name = "sets_locale_answers_in_utf8", .answer = Answer::Units, .setsLocale = true},
    {.name = "answer_with_default_ignorables", .answer = Answer::DefaultIgnorables},
    {.name = "own_sigterm_handler_at_load", .onLoad = OnLoad::OwnSigtermHandler},
    {.name = "ignores_sigterm_at_load", .onLoad = OnLoad::IgnoreSigterm},
    {.name = "slow_to_load", .delayMs = 3000, .onLoad = OnLoad::Slow},
    {.name = "resource_manager_blocks", .delayMs = 3000, .slowResourceManager = true},
    {.name = "unknown_warning_everywhere", .status = toViStatus(0x3FFF9999u)},
    {.name = "unknown_error_on_send",
     .status = toViStatus(0xBFFF9999u),
     .failingOperation = "viVPrintf",
     .failingCall = 3},
    {.name = "unknown_error_on_read",
     .status = toViStatus(0xBFFF9999u),
     .failingOperation = "viVScanf",
     .failingCall = 3},
    {.name = "close_fails",
     .status = VI_ERROR_INV_OBJECT,
     .failingOperation = "viClose",
     .failingCall = -1},
    {.name = "slow_instruments", .instruments = 5, .slowReadsFrom = 1, .delayMs = 300},
    {.name = "read_blocks_after_discovery", .instruments = 1, .slowReadsFrom = 2, .delayMs = 3000},
};

constexpr ViSession kManager = 1;
constexpr ViFindList kFindList = 2;
constexpr ViSession kFirstInstrument = 100;

Misbehaviour chosenCase()
{
    Misbehaviour chosen = kCases[0];
    const char* name = std::getenv("BENCHTALK_HOSTILE");
    bool found = name == nullptr;
    for (const Misbehaviour& row : kCases) {
        if (name != nullptr && std::strcmp(row.name, name) == 0) {
            chosen = row;
            found = true;
        }
    }
    if (!found) {
        std::fprintf(stderr, "hostile VISA library: no case named %s\n", name);
        std::abort();
    }
    if (const char* count = std::getenv("BENCHTALK_HOSTILE_INSTRUMENTS")) {
        chosen.instruments = std::atoi(count);
    }
    if (const char* delay = std::getenv("BENCHTALK_HOSTILE_DELAY_MS")) {
        chosen.delayMs = std::atoi(delay);
    }
    return chosen;
}

// Chosen afresh by each viOpenDefaultRM, so one process can run case after case.
Misbehaviour g_behaviour = chosenCase();

// A library that takes SIGTERM for itself; its handler ends the process its own way.
[[noreturn]] void ownSigtermHandler(int)
{
    _exit(77);
}

[[maybe_unused]] const bool g_loaded = [] {
    switch (g_behaviour.onLoad) {
    case OnLoad::Nothing:
        break;
    case OnLoad::OwnSigtermHandler:
        std::signal(SIGTERM, ownSigtermHandler);
        break;
    case OnLoad::IgnoreSigterm:
        std::signal(SIGTERM, SIG_IGN);
        break;
    case OnLoad::Slow: // a library that sets itself up when it is loaded, taking its time
        std::this_thread::sleep_for(std::chrono::milliseconds(g_behaviour.delayMs));
        break;
    }
    return true;
}();

// A write to a socket whose other end has been closed: SIGPIPE, unless it is ignored.
[[maybe_unused]] void writeToClosedSocket()
{
#ifndef _WIN32 // Windows has no SIGPIPE
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        return;
    }
    close(sockets[1]);
    [[maybe_unused]] const ssize_t written = write(sockets[0], "x", 1);
    close(sockets[0]);
#endif
}

// Writes the value as 8 bytes when the case says so, else as its own width.
template <typename Value> void store(Value* target, Value value)
{
    if (g_behaviour.wideOutParameters) {
        const auto wide = static_cast<std::uint64_t>(value);
        std::memcpy(target, &wide, sizeof wide);
    } else {
        *target = value;
    }
}

const Misbehaviour& behaviour()
{
    return g_behaviour;
}

// How often each operation was called, for failingCall.
struct CallCounts {
    int viFindNext = 0;
    int viOpen = 0;
    int viVPrintf = 0;
    int viVScanf = 0;
    int viClose = 0;
    int matchesGiven = 0;
} g_calls;

ViStatus outcome(const char* operation, int call)
{
    const Misbehaviour& b = behaviour();
    if (b.failingOperation == nullptr) {
        return b.status;
    }
    const bool chosen = std::strcmp(operation, b.failingOperation) == 0 &&
                        (b.failingCall == -1 || b.failingCall == call);
    return chosen ? b.status : VI_SUCCESS;
}

std::string hex(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        text += pair;
    }
    return text;
}

void logCall(const std::string& line, ViStatus status)
{
    const char* path = std::getenv("BENCHTALK_SIM_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    if (std::FILE* file = std::fopen(path, "ab")) {
        const std::string text = line + " status=" + statusName(status) + "\n";
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

std::string descriptorOf(int match)
{
    char name[64];
    std::snprintf(name, sizeof name, "USB0::0x2222::0x%04X::H%d::INSTR", match, match);
    return name;
}

void writeDescriptor(ViChar* desc, int match)
{
    switch (behaviour().descriptor) {
    case Descriptor::Plain: {
        const std::string name = descriptorOf(match);
        std::memcpy(desc, name.c_str(), name.size() + 1);
        break;
    }
    case Descriptor::Fill255:
        std::memset(desc, 'D', 255);
        break;
    case Descriptor::Fill256:
        std::memset(desc, 'D', 256);
        break;
    case Descriptor::Overrun300: // a library bug: past VI_FIND_BUFLEN
        std::memset(desc, 'D', 300);
        desc[300] = '\0';
        break;
    case Descriptor::Overrun70000:
        std::memset(desc, 'D', 70000);
        desc[70000] = '\0';
        break;
    }
}

// The bytes an instrument answers with and whether a NUL follows them.
struct Reply {
    std::string bytes;
    bool nul = true;
};

[[maybe_unused]] Reply replyOf(int instrument)
{
    const std::string identity = "Hostile,Model,H" + std::to_string(instrument) + ",1.0\n";
    switch (behaviour().answer) {
    case Answer::Identity:
        return {identity};
    case Answer::FullNoNul:
        return {std::string(200, 'F'), false};
    case Answer::EmbeddedNul:
        return {std::string("AB\0CD", 5)};
    case Answer::Controls:
        return {"\x1b[31mRED\x07\r\n"};
    case Answer::Bidi: // U+202E RIGHT-TO-LEFT OVERRIDE, U+2066 LEFT-TO-RIGHT ISOLATE, U+200B
        return {"\xE2\x80\xAEgnp.exe,x,LIVE\xE2\x81\xA6!\xE2\x80\x8B"};
    case Answer::LiteralPictures: // U+240A SYMBOL FOR LINE FEED, U+241B SYMBOL FOR ESCAPE
        return {"A\xE2\x90\x8A"
                "B\xE2\x90\x9B"};
    case Answer::StaleTail:
        if (instrument == 1) {
            return {"XY", false};
        }
        return {"LONG-ANSWER-3002-" + std::string(40, 'L') + "\n"};
    case Answer::OvercountedShort: // stored without a NUL, and counted as 5000 (see below)
        if (instrument == 1) {
            return {"XY", false};
        }
        return {"LONG-ANSWER-3002-" + std::string(40, 'L') + "\n"};
    case Answer::Overrun300: // a library bug: the count is ignored
        return {std::string(300, 'O')};
    case Answer::Overrun70000: // a waveform, the count ignored
        return {std::string(70000, 'W')};
    case Answer::Units: // MICRO SIGN, DEGREE SIGN in UTF-8
        return {"\xC2\xB5V 25\xC2\xB0"
                "C"};
    case Answer::DefaultIgnorables: // U+115F, U+3164, U+FFA0, U+FE0F between the letters
        return {"A\xE1\x85\x9F"
                "B\xE3\x85\xA4"
                "C\xEF\xBE\xA0"
                "D\xEF\xB8\x8F"
                "E"};
    }
    return {identity};
}

[[maybe_unused]] int instrumentOf(ViSession vi)
{
    if (behaviour().sessions == Sessions::Same) {
        return 1;
    }
    return static_cast<int>(vi - kFirstInstrument) + 1;
}

} // namespace

extern "C" {

// The app's operations as the list declares them, so a definition that strays does not build.
BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_DECLARE, BENCHTALK_VISA_SKIP, )

ViStatus viOpenDefaultRM(ViPSession vi)
{
    g_behaviour = chosenCase();
    g_calls = {};
    store(vi, kManager);
    if (behaviour().setsLocale) {
        std::setlocale(LC_ALL, "C");
    }
    if (behaviour().slowResourceManager) {
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour().delayMs));
    }
    const ViStatus status = outcome("viOpenDefaultRM", 1);
    logCall("viOpenDefaultRM out=" + std::to_string(kManager), status);
    return status;
}

ViStatus viFindRsrc(ViSession, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt, ViChar desc[])
{
    const Misbehaviour& b = behaviour();
    store(vi, kFindList);
    store(retCnt,
          b.reportedCount == kHonestCount ? static_cast<ViUInt32>(b.instruments) : b.reportedCount);
    if (b.instruments > 0) {
        writeDescriptor(desc, 1);
        g_calls.matchesGiven = 1;
    }
    const ViStatus status = b.instruments > 0 ? outcome("viFindRsrc", 1) : VI_ERROR_RSRC_NFOUND;
    logCall(std::string("viFindRsrc data=") + hex(expr), status);
    return status;
}

#ifndef HOSTILE_WITHOUT_FIND_NEXT
ViStatus viFindNext(ViFindList, ViChar desc[])
{
    const Misbehaviour& b = behaviour();
    ++g_calls.viFindNext;
    ViStatus status = VI_ERROR_RSRC_NFOUND;
    if (g_calls.matchesGiven < b.instruments || b.endlessFindNext) {
        writeDescriptor(desc, ++g_calls.matchesGiven);
        status = outcome("viFindNext", g_calls.viFindNext);
    }
    logCall("viFindNext", status);
    return status;
}
#endif

ViStatus viOpen(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi)
{
    const int call = ++g_calls.viOpen;
    switch (behaviour().sessions) {
    case Sessions::Distinct:
        store(vi, kFirstInstrument + static_cast<ViSession>(call - 1));
        break;
    case Sessions::Zero:
        store(vi, ViSession{VI_NULL});
        break;
    case Sessions::Same:
        store(vi, kFirstInstrument);
        break;
    }
    const ViStatus status = outcome("viOpen", call);
    logCall("viOpen data=" + hex(std::string_view(name, strnlen(name, 1024))) +
                " out=" + std::to_string(*vi),
            status);
    return status;
}

ViStatus viClose(ViObject vi)
{
    const ViStatus status = outcome("viClose", ++g_calls.viClose);
    logCall("viClose vi=" + std::to_string(vi), status);
    return status;
}

ViStatus viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params)
{
    const int call = ++g_calls.viVPrintf;
    std::string data = writeFmt;
    if (data == "%s\n") {
        data = std::string(va_arg(params, const char*)) + "\n";
    }
    const ViStatus status = outcome("viVPrintf", call);
    logCall("viVPrintf vi=" + std::to_string(vi) + " data=" + hex(data), status);
    return status;
}

#ifndef HOSTILE_WITHOUT_SCANF
ViStatus viVScanf(ViSession vi, ViConstString readFmt, ViVAList params)
{
    const Misbehaviour& b = behaviour();
    const int call = ++g_calls.viVScanf;
    if (b.slowReadsFrom > 0 && call >= b.slowReadsFrom) {
        std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
    }
    ViInt32* count = std::strcmp(readFmt, "%#t") == 0 ? va_arg(params, ViInt32*) : nullptr;
    ViChar* buffer = va_arg(params, ViChar*);
    if (b.brokenPipeOnRead && call >= 2) {
        writeToClosedSocket();
        logCall("viVScanf vi=" + std::to_string(vi) + " data=", VI_ERROR_IO);
        return VI_ERROR_IO;
    }
    Reply reply = replyOf(instrumentOf(vi));
    const bool ignoresCount = b.answer == Answer::Overrun300 || b.answer == Answer::Overrun70000;
    // Honours a count read as the buffer's size with the NUL, unless the case ignores it.
    if (count != nullptr && !ignoresCount && *count > 0) {
        const auto room = static_cast<std::size_t>(*count - 1);
        if (reply.bytes.size() > room) {
            reply.bytes.resize(room);
        }
    }
    std::memcpy(buffer, reply.bytes.data(), reply.bytes.size());
    if (reply.nul) {
        buffer[reply.bytes.size()] = '\0';
    }
    if (count != nullptr) {
        const bool overcounted = b.answer == Answer::OvercountedShort && instrumentOf(vi) == 1;
        store(count, overcounted ? ViInt32{5000} : static_cast<ViInt32>(reply.bytes.size()));
    }
    const ViStatus status = vi == VI_NULL ? VI_ERROR_INV_OBJECT : outcome("viVScanf", call);
    logCall("viVScanf vi=" + std::to_string(vi) + " data=" + hex(reply.bytes), status);
    return status;
}
#endif

} // extern "C"
