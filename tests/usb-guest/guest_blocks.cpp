#include "guest_blocks.h"

#include "emulated_instrument.h"
#include "guest_report.h"
#include "guest_session.h"
#include "visa_entry_points.h"
#include "visa_extended_api.h"
#include "visa_status.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Backend = VisaEntryPoints<libraryServer>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// PyVISA's read_raw asks for this much per viRead until END.
constexpr std::size_t kPyvisaChunk = 20 * 1024;
// What a read may hold beyond the block itself: the transfers under way, never a second copy.
constexpr std::size_t kMemoryAllowance = 10 * kMiB;
constexpr std::chrono::milliseconds kStopTimeout{500};
// Long enough for the largest block at full speed, as a program reading waveforms sets it.
constexpr std::chrono::milliseconds kBlockTimeout{120'000};
// Beyond the time-out: 250 ms for the abort, and 500 ms for the emulator on a busy 2-core
// machine; a write that does not end by its deadline takes seconds more.
constexpr std::chrono::milliseconds kLateAllowance{750};

std::string sizeName(std::size_t length)
{
    return length % kMiB == 0 ? std::to_string(length / kMiB) + " MiB"
                              : std::to_string(length) + " bytes";
}

std::string throughput(std::size_t bytes, Clock::duration took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB/s",
                  seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
    return text;
}

// The answer to "BLOCK? n" as it should arrive: header, data, line feed; "" when it does.
std::string blockMismatch(const unsigned char* bytes, std::size_t size, std::size_t length)
{
    const std::string header = blockHeader(length);
    const std::size_t total = header.size() + length + 1;
    if (size != total) {
        return std::to_string(size) + " of " + std::to_string(total) + " bytes";
    }
    if (std::string(reinterpret_cast<const char*>(bytes), header.size()) != header) {
        return "wrong header";
    }
    const unsigned char* data = bytes + header.size();
    for (std::size_t i = 0; i < length; ++i) {
        if (data[i] != blockByte(i)) {
            return "wrong at data byte " + std::to_string(i);
        }
    }
    return bytes[total - 1] == '\n' ? "" : "no line feed last";
}

std::size_t blockTotal(std::size_t length)
{
    return blockHeader(length).size() + length + 1;
}

// Memory the kernel counts for this process, in bytes ("VmRSS", "VmHWM").
std::size_t residentBytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoul(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Starts the peak ("VmHWM") afresh from what is resident now.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5\n";
}

// A buffer whose pages are not touched until the read fills them, as a caller's new[] is.
std::unique_ptr<unsigned char[]> untouched(std::size_t size)
{
    return std::unique_ptr<unsigned char[]>(new unsigned char[size]);
}

void checkOneCall(Session& instrument, std::size_t length, bool measureMemory)
{
    const std::size_t total = blockTotal(length);
    // Room for more than the block, so that END, not the count, ends the read.
    const std::size_t count = total + 1;
    std::unique_ptr<unsigned char[]> buffer = untouched(count);
    const std::size_t before = residentBytes("VmRSS");
    resetPeak();
    instrument.send("BLOCK? " + std::to_string(length));
    ViUInt32 got = 0;
    const auto started = Clock::now();
    const ViStatus status =
        Backend::viRead(instrument.session(), buffer.get(), static_cast<ViUInt32>(count), &got);
    const auto took = Clock::now() - started;
    const std::size_t peak = residentBytes("VmHWM");
    const std::string mismatch = blockMismatch(buffer.get(), got, length);
    check("a " + sizeName(length) + " block in one viRead arrives exact, END on its last byte",
          status == VI_SUCCESS && mismatch.empty(),
          statusName(status) + " " + mismatch + " " + throughput(got, took));
    if (measureMemory) {
        const std::size_t grew = peak > before ? peak - before : 0;
        check("reading a " + sizeName(length) + " block holds at most the block and 10 MiB",
              grew <= total + kMemoryAllowance,
              "peak " + std::to_string(grew / kMiB) + " MiB above the start");
    }
}

void checkChunks(Session& instrument, std::size_t length)
{
    const std::size_t total = blockTotal(length);
    std::unique_ptr<unsigned char[]> buffer = untouched(total + kPyvisaChunk);
    instrument.send("BLOCK? " + std::to_string(length));
    std::size_t filled = 0;
    ViStatus status = VI_SUCCESS_MAX_CNT;
    bool fullChunks = true;
    const auto started = Clock::now();
    while (status == VI_SUCCESS_MAX_CNT && filled < total + 1) {
        ViUInt32 got = 0;
        status = Backend::viRead(instrument.session(), buffer.get() + filled, kPyvisaChunk, &got);
        fullChunks = fullChunks && (status != VI_SUCCESS_MAX_CNT || got == kPyvisaChunk);
        filled += got;
    }
    const auto took = Clock::now() - started;
    const std::string mismatch = blockMismatch(buffer.get(), filled, length);
    check("a " + sizeName(length) + " block in PyVISA's 20 KiB reads arrives exact, END last",
          status == VI_SUCCESS && fullChunks && mismatch.empty(),
          statusName(status) + " " + mismatch + " " + throughput(filled, took));
}

// The count ends the read first; the rest is the next read's.
void checkCountFirst(Session& instrument, std::size_t length)
{
    constexpr std::size_t kLeft = 1000;
    const std::size_t total = blockTotal(length);
    std::unique_ptr<unsigned char[]> buffer = untouched(total + kLeft);
    instrument.send("BLOCK? " + std::to_string(length));
    ViUInt32 first = 0;
    const ViStatus cut = Backend::viRead(instrument.session(), buffer.get(),
                                         static_cast<ViUInt32>(total - kLeft), &first);
    ViUInt32 rest = 0;
    const ViStatus ended = Backend::viRead(instrument.session(), buffer.get() + first,
                                           static_cast<ViUInt32>(2 * kLeft), &rest);
    const std::string mismatch = blockMismatch(buffer.get(), first + rest, length);
    check("a " + sizeName(length) + " block read short of its end says VI_SUCCESS_MAX_CNT",
          cut == VI_SUCCESS_MAX_CNT && first == total - kLeft,
          statusName(cut) + " " + std::to_string(first));
    check("and the next viRead gets the rest, END on its last byte",
          ended == VI_SUCCESS && rest == kLeft && mismatch.empty(),
          statusName(ended) + " " + std::to_string(rest) + " " + mismatch);
}

// The answer to "BLOCK? n", byte for byte.
std::string expectedBlock(std::size_t length)
{
    std::string bytes = blockHeader(length);
    bytes.reserve(blockTotal(length));
    for (std::size_t i = 0; i < length; ++i) {
        bytes += static_cast<char>(blockByte(i));
    }
    return bytes + "\n";
}

// The first few of PyVISA's chunks of a block, after which the core reads ahead of them.
std::string readChunks(Session& instrument, int chunks, ViStatus& status)
{
    std::string got;
    status = VI_SUCCESS_MAX_CNT;
    for (int i = 0; i < chunks && status == VI_SUCCESS_MAX_CNT; ++i) {
        std::string chunk(kPyvisaChunk, '\0');
        ViUInt32 count = 0;
        status = Backend::viRead(instrument.session(), reinterpret_cast<ViBuf>(chunk.data()),
                                 static_cast<ViUInt32>(chunk.size()), &count);
        got.append(chunk, 0, count);
    }
    return got;
}

// What the core reads ahead of small reads stays out of sight: with the termination character
// on, every read stops at the first one it meets, never past it; the rest of a block is there
// for one large read; a new query or a clear leaves nothing of the old answer to read.
void checkReadAhead(Session& instrument)
{
    const std::string block = expectedBlock(kMiB);
    instrument.send("BLOCK? " + std::to_string(kMiB));
    const char termChar = block[block.size() / 2];
    Backend::viSetAttribute(instrument.session(), VI_ATTR_TERMCHAR,
                            static_cast<unsigned char>(termChar));
    Backend::viSetAttribute(instrument.session(), VI_ATTR_TERMCHAR_EN, VI_TRUE);
    std::string got;
    std::string wrong;
    ViStatus status = VI_SUCCESS_MAX_CNT;
    std::size_t stops = 0;
    while (!viFailed(status) && status != VI_SUCCESS && got.size() <= block.size() &&
           wrong.empty()) {
        std::string chunk(kPyvisaChunk, '\0');
        ViUInt32 count = 0;
        status = Backend::viRead(instrument.session(), reinterpret_cast<ViBuf>(chunk.data()),
                                 static_cast<ViUInt32>(chunk.size()), &count);
        chunk.resize(count);
        const std::size_t first = chunk.find(termChar);
        const bool endsAtTermChar = first == chunk.size() - 1;
        if (status == VI_SUCCESS_TERM_CHAR) {
            ++stops;
        }
        if ((status == VI_SUCCESS_TERM_CHAR && !endsAtTermChar) ||
            (status == VI_SUCCESS_MAX_CNT &&
             (first != std::string::npos || count != kPyvisaChunk)) ||
            (first != std::string::npos && first + 1 < chunk.size())) {
            wrong = statusName(status) + " with " + std::to_string(count) + " bytes at " +
                    std::to_string(got.size());
        }
        got += chunk;
    }
    Backend::viSetAttribute(instrument.session(), VI_ATTR_TERMCHAR_EN, VI_FALSE);
    const auto expectedStops = static_cast<std::size_t>(
        std::count(block.begin(), block.end() - (block.back() == termChar ? 1 : 0), termChar));
    check("reading ahead, every 20 KiB read still stops at the termination character",
          status == VI_SUCCESS && wrong.empty() && got == block && stops == expectedStops,
          statusName(status) + " " + wrong + " " + std::to_string(stops) + " of " +
              std::to_string(expectedStops) + " stops, " + std::to_string(got.size()) + " bytes");

    instrument.send("BLOCK? " + std::to_string(kMiB));
    got = readChunks(instrument, 3, status);
    std::string rest(block.size(), '\0');
    ViUInt32 count = 0;
    const ViStatus ended =
        Backend::viRead(instrument.session(), reinterpret_cast<ViBuf>(rest.data()),
                        static_cast<ViUInt32>(rest.size()), &count);
    rest.resize(count);
    check("after three 20 KiB reads one large read gets the rest, END on its last byte",
          status == VI_SUCCESS_MAX_CNT && ended == VI_SUCCESS && got + rest == block,
          statusName(status) + " " + statusName(ended) + " " +
              std::to_string(got.size() + rest.size()) + " bytes");

    instrument.send("BLOCK? " + std::to_string(kMiB));
    readChunks(instrument, 3, status);
    const std::string identity = instrument.query("*IDN?");
    check("a query in the middle of a block gets its own answer, nothing of the block's",
          status == VI_SUCCESS_MAX_CNT && identity.starts_with("BenchTalk,"), shownText(identity));

    instrument.send("BLOCK? " + std::to_string(kMiB));
    readChunks(instrument, 3, status);
    const ViStatus cleared = clearDevice(instrument.session());
    instrument.send("*IDN?");
    got = readChunks(instrument, 1, status);
    check("after a clear in the middle of a block the next read is the next query's answer",
          cleared == VI_SUCCESS && status == VI_SUCCESS && got.starts_with("BenchTalk,"),
          statusName(cleared) + " " + statusName(status) + " " + shownText(got));
}

// "DATA #<digits><n>" and n bytes of the device's own pattern, which it checks.
std::vector<unsigned char> dataMessage(std::size_t length)
{
    const std::string head = "DATA " + blockHeader(length);
    std::vector<unsigned char> message(head.begin(), head.end());
    message.reserve(head.size() + length);
    for (std::size_t i = 0; i < length; ++i) {
        message.push_back(blockByte(i));
    }
    return message;
}

void checkWrite(Session& instrument, std::size_t length)
{
    const std::vector<unsigned char> message = dataMessage(length);
    ViUInt32 sent = 0;
    const auto started = Clock::now();
    const ViStatus status = Backend::viWrite(instrument.session(), message.data(),
                                             static_cast<ViUInt32>(message.size()), &sent);
    const auto took = Clock::now() - started;
    // An END before the last byte would have cut the message short on the device.
    const std::string taken = instrument.query("DATA?");
    check("a " + sizeName(length) + " viWrite arrives exact, END with its last byte only",
          status == VI_SUCCESS && sent == message.size() &&
              taken == std::to_string(length) + " exact\n",
          statusName(status) + " " + std::to_string(sent) + " " + shownText(taken) + " " +
              throughput(sent, took));
}

// A device that stops taking a write after `takenBeforeStop` bytes of it.
struct StoppedWrite {
    const char* where; // in the checks' names
    std::size_t length;
    std::size_t takenBeforeStop;
    std::chrono::milliseconds timeout;
};

// Within the first megabyte; and in the third of four, the host's pieces in flight behind it,
// so the count is the two the device took whole and what it took of the third.
constexpr StoppedWrite kStopInFirst{"", kMiB, 128 * 1024, kStopTimeout};
constexpr StoppedWrite kStopInThird{" in its third megabyte", 4 * kMiB, 2 * kMiB + 1024,
                                    std::chrono::milliseconds{1500}};

void checkStoppedWrite(Session& instrument, const StoppedWrite& stop)
{
    const std::vector<unsigned char> message = dataMessage(stop.length);
    instrument.send("STOPTAKING? " + std::to_string(stop.takenBeforeStop));
    ViUInt32 sent = 0;
    ViStatus status = VI_SUCCESS;
    Clock::duration took{};
    {
        const TimeoutScope timeout(instrument, stop.timeout);
        const auto started = Clock::now();
        status = Backend::viWrite(instrument.session(), message.data(),
                                  static_cast<ViUInt32>(message.size()), &sent);
        took = Clock::now() - started;
    }
    const std::string where = stop.where;
    check("a device that stops taking a write" + where +
              " ends it in VI_ERROR_TMO within its time-out",
          status == VI_ERROR_TMO && took < stop.timeout + kLateAllowance,
          statusName(status) + " after " + milliseconds(took));
    const std::string taken = instrument.query("TAKEN?");
    // The device takes whole packets: at most one short of what it was to take.
    check("the write's count says what the device took before it stopped" + where,
          taken == std::to_string(sent) + "\n" && sent > stop.takenBeforeStop - 512 &&
              sent <= stop.takenBeforeStop,
          std::to_string(sent) + " sent, the device took " + shownText(taken));
    const std::string identity = instrument.query("*IDN?");
    check("after the aborted write" + where + " the next query works",
          identity.starts_with("BenchTalk,"), shownText(identity));
}

// The call log off for one scope: it would write every block to the console in hex.
class QuietLog {
  public:
    QuietLog()
    {
        const char* before = std::getenv(kLogVariable);
        m_before = before != nullptr ? before : "";
        setenv(kLogVariable, "", 1);
    }
    ~QuietLog() { setenv(kLogVariable, m_before.c_str(), 1); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

  private:
    static constexpr const char* kLogVariable = "BENCHTALK_USBTMC_LOG";
    std::string m_before;
};

} // namespace

void checkLargeBlocks(Session& instrument, const BlockRun& run)
{
    const QuietLog quiet;
    const TimeoutScope timeout(instrument, kBlockTimeout);
    checkOneCall(instrument, kMiB, false);
    checkChunks(instrument, kMiB);
    checkCountFirst(instrument, kMiB);
    checkOneCall(instrument, 16 * kMiB, false);
    checkChunks(instrument, 16 * kMiB);
    checkCountFirst(instrument, 16 * kMiB);
    checkReadAhead(instrument);
    // The largest only where it is quick: a few seconds at high speed.
    if (run.highSpeed && run.withLargest) {
        checkOneCall(instrument, 64 * kMiB, true);
    }
    checkWrite(instrument, 16 * kMiB);
    checkStoppedWrite(instrument, kStopInFirst);
    // Four megabytes take seconds at full speed.
    if (run.highSpeed) {
        checkStoppedWrite(instrument, kStopInThird);
    }
    const std::string identity = instrument.query("*IDN?");
    check("after the large blocks the next query works", identity.starts_with("BenchTalk,"),
          shownText(identity));
}
