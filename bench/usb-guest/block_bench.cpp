/*
 * Times a 16 MiB block on its way to and from the emulated USB instrument by several routes: the
 * backend, the kernel driver's node and bare libusb transfers. benchBlocks shuffles the ways in
 * each round, hands the interface to the kernel's driver or to libusb as the next way needs, and
 * files the seconds under that way's number. Each way stops its clock before it checks that the
 * bytes arrived exactly. A way that fails ends the whole run, so entry i of every series comes
 * from round i, which is what pairedMedian relies on. PyVISA, where the caller provides it, is
 * timed afterwards in rounds of its own.
 */
#include "block_bench.h"

#include "baseline_backend.h"
#include "emulated_instrument.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kBlock = 16 * 1024 * 1024;
// Each round moves every way's 16 MiB once; at a few MB/s under emulation a round takes
// about half a minute.
constexpr int kRounds = 7;
constexpr std::uint32_t kTimeoutMs = 120'000;

// Raw libusb: one request for the whole block, read by several large bulk-IN transfers in
// flight, with nothing done with the bytes. It shows what the emulated device's answer to a
// whole-block request costs (the kernel's driver asks so too): under emulation that, not the
// bus, is the slower part.
constexpr int kFloorTransfers = 4;
// The end of the answer is recognised by a transfer that comes back less than full. The answer is
// slightly over 16 MiB, so sixteen of these fill and the seventeenth ends short. Keep the answer's
// length off a multiple of this size when changing either.
constexpr int kFloorTransferSize = 1024 * 1024;
constexpr std::uint16_t kVendor = 0x1209;
constexpr std::uint16_t kProduct = 0x0001;
// Where the guest has the backend's shared library, for PyVISA; the previous main's
// (kBaselineLibrary) is timed beside it where the guest has one.
constexpr const char* kBackendLibrary = "/libbenchtalk-visa.so";

// The length of the answer to BLOCK?: header, payload and one closing line feed. The buffers, the
// size asked for in the raw request and the MB/s figures all come from it.
std::size_t blockTotal()
{
    return blockHeader(kBlock).size() + kBlock + 1;
}

// The write's counterpart of the block: the command word, the header and the same byte pattern,
// but no closing line feed, so it is not blockTotal() bytes long.
std::vector<unsigned char> dataMessage()
{
    const std::string head = "DATA " + blockHeader(kBlock);
    std::vector<unsigned char> message(head.begin(), head.end());
    for (std::size_t i = 0; i < kBlock; ++i) {
        message.push_back(blockByte(i));
    }
    return message;
}

// The length is compared first, since it keeps the later indexing inside the buffer and rejects an
// answer with a byte too many. After that the header, every payload byte and the final line feed
// must match.
bool exactBlock(const std::vector<unsigned char>& bytes, std::size_t got)
{
    const std::string header = blockHeader(kBlock);
    if (got != blockTotal() || std::memcmp(bytes.data(), header.data(), header.size()) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
        if (bytes[header.size() + i] != blockByte(i)) {
            return false;
        }
    }
    return bytes[got - 1] == '\n';
}

// Takes a copy, so the caller's series keeps its round order for pairedMedian. With 7 values it
// returns the one at index 3; with an even count it returns the upper of the middle two. It needs
// at least one value.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Divides round by round and takes the median of the quotients, so a round that was slow for both
// ways cancels out. Times of 2, 4, 9 against 1, 4, 3 give 2, 1, 3 and so 2, whereas the medians
// alone would give 4 / 3. The printed ratio can therefore differ from the quotient of the speeds
// printed beside it.
double pairedMedian(const std::vector<double>& numerators, const std::vector<double>& denominators)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
        ratios.push_back(numerators[i] / denominators[i]);
    }
    return median(ratios);
}

// Decimal megabytes, counting the header and line feed too: a block in 4 s is about 4.2 MB/s.
double megabytesPerSecond(double seconds)
{
    return static_cast<double>(blockTotal()) / seconds / 1e6;
}

// --- the backend, over libusb or through the node: what the program waits for ---

struct BackendSession {
    // A reference, so the table of calls must outlive the session. Both backends keep theirs in a
    // static.
    const BackendCalls& calls;
    ViSession manager = VI_NULL;
    ViSession session = VI_NULL;

    // A failure to open either session leaves `session` at VI_NULL, which the callers test before
    // they send anything.
    BackendSession(const BackendCalls& backend, const std::string& resource) : calls(backend)
    {
        if (viFailed(calls.viOpenDefaultRM(&manager)) ||
            viFailed(calls.viOpen(manager, resource.c_str(), VI_NULL, VI_NULL, &session))) {
            session = VI_NULL;
        }
        calls.viSetAttribute(session, VI_ATTR_TMO_VALUE, kTimeoutMs);
    }
    // Closing the resource manager's session also closes the device session opened through it, so
    // that one has no close of its own.
    ~BackendSession() { calls.viClose(manager); }

    bool send(std::string_view text) const
    {
        ViUInt32 sent = 0;
        return !viFailed(calls.viWrite(session, reinterpret_cast<ViConstBuf>(text.data()),
                                       static_cast<ViUInt32>(text.size()), &sent));
    }
};

// Serves both LibusbRead and NodeRead. The call is the same, and the route depends on who holds
// the interface when the session opens.
std::optional<double> backendRead(const std::string& resource)
{
    const BackendSession backend(linkedBackend(), resource);
    // The spare byte lets the read finish at END instead of at its count, which VISA would report
    // as VI_SUCCESS_MAX_CNT and not the VI_SUCCESS required below. It also makes an overlong
    // answer visible. Zeroing the buffer touches its pages before the clock starts.
    std::vector<unsigned char> buffer(blockTotal() + 1);
    ViUInt32 got = 0;
    const auto started = Clock::now();
    const bool ok = backend.session != VI_NULL &&
                    backend.send("BLOCK? " + std::to_string(kBlock) + "\n") &&
                    backend.calls.viRead(backend.session, buffer.data(),
                                         static_cast<ViUInt32>(buffer.size()), &got) == VI_SUCCESS;
    // Taken before exactBlock, whose pass over 16 MiB must not count as transfer time.
    const double seconds = Seconds(Clock::now() - started).count();
    return ok && exactBlock(buffer, got) ? std::optional(seconds) : std::nullopt;
}

// Only the write of the block is timed. The instrument is then asked what it took, and the time
// counts only if it answers "16777216 exact".
std::optional<double> backendWrite(const BackendCalls& calls, const std::string& resource,
                                   const std::vector<unsigned char>& message)
{
    const BackendSession backend(calls, resource);
    ViUInt32 sent = 0;
    const auto started = Clock::now();
    const bool ok = backend.session != VI_NULL &&
                    calls.viWrite(backend.session, message.data(),
                                  static_cast<ViUInt32>(message.size()), &sent) == VI_SUCCESS;
    const double seconds = Seconds(Clock::now() - started).count();
    std::array<char, 64> taken{};
    ViUInt32 got = 0;
    // The order matters: DATA? is sent only after a successful write, and the answer is compared
    // only after a successful read, when `got` is its length.
    const bool exact =
        ok && backend.send("DATA?\n") &&
        !viFailed(calls.viRead(backend.session, reinterpret_cast<ViPBuf>(taken.data()),
                               taken.size(), &got)) &&
        std::string(taken.data(), got) == std::to_string(kBlock) + " exact\n";
    return exact ? std::optional(seconds) : std::nullopt;
}

// --- the kernel's driver: write() and read() on its node ---

struct NodeFile {
    int fd;
    // A failed open leaves a negative fd, which kernelRead and kernelWrite test before their first
    // transfer.
    explicit NodeFile(const std::string& node) : fd(open(node.c_str(), O_RDWR)) {}
    ~NodeFile()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    // A partial write counts as a failure and is not continued.
    bool send(std::string_view text) const
    {
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
};

// The same exchange as backendRead with bare system calls. The clock likewise starts after the
// open and the allocation.
std::optional<double> kernelRead(const std::string& node)
{
    const NodeFile file(node);
    std::vector<unsigned char> buffer(blockTotal() + 1);
    std::size_t got = 0;
    const auto started = Clock::now();
    bool ok = file.fd >= 0 && file.send("BLOCK? " + std::to_string(kBlock) + "\n");
    // The driver's read() ends at END or the count; a short one is read on.
    while (ok && got < blockTotal()) {
        // Asks for everything left in the buffer, spare byte included, so an answer one byte too
        // long gives a total that exactBlock refuses.
        const ssize_t part = read(file.fd, buffer.data() + got, buffer.size() - got);
        // An error and a read of nothing both end the loop, so a silent device cannot keep it
        // spinning.
        ok = part > 0;
        got += ok ? static_cast<std::size_t>(part) : 0;
    }
    const double seconds = Seconds(Clock::now() - started).count();
    return ok && exactBlock(buffer, got) ? std::optional(seconds) : std::nullopt;
}

std::optional<double> kernelWrite(const std::string& node,
                                  const std::vector<unsigned char>& message)
{
    const NodeFile file(node);
    const auto started = Clock::now();
    const bool ok = file.fd >= 0 && write(file.fd, message.data(), message.size()) ==
                                        static_cast<ssize_t>(message.size());
    const double seconds = Seconds(Clock::now() - started).count();
    std::array<char, 64> taken{};
    // After a failed write or query `got` stays 0, which the next line takes as not exact.
    const ssize_t got = ok && file.send("DATA?\n") ? read(file.fd, taken.data(), taken.size()) : 0;
    const bool exact = got > 0 && std::string(taken.data(), static_cast<std::size_t>(got)) ==
                                      std::to_string(kBlock) + " exact\n";
    return exact ? std::optional(seconds) : std::nullopt;
}

// --- the floor: raw bulk transfers, several in flight ---

struct FloorRead {
    // Shared by floorRead and the completion callback without a lock, because the callbacks run
    // inside floorRead's own libusb_handle_events calls. It must stay alive until inFlight is back
    // at 0.
    libusb_device_handle* handle = nullptr;
    std::size_t received = 0;
    int inFlight = 0;
    bool ended = false;
    bool failed = false;
};

// Runs once for each finished transfer and queues the same one again, so up to four stay pending
// until the answer ends. The bytes are only counted, so a buffer can be reused at once.
void LIBUSB_CALL onFloorDone(libusb_transfer* transfer)
{
    auto& read = *static_cast<FloorRead*>(transfer->user_data);
    --read.inFlight;
    // Transfers cancelled after the end also arrive here and set `failed`. That is why floorRead
    // judges the result by `ended` and the byte count, not by `failed`.
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        read.failed = true;
        return;
    }
    read.received += static_cast<std::size_t>(transfer->actual_length);
    if (transfer->actual_length < transfer->length) {
        read.ended = true; // a short packet ends the transfer
    }
    // A transfer that cannot be queued again is simply not counted. If that happens to all of
    // them, inFlight reaches 0 without `ended` and the round is rejected.
    if (!read.ended && !read.failed && libusb_submit_transfer(transfer) == 0) {
        ++read.inFlight;
    }
}

// The instrument on that bus: the others have the same USB ids.
libusb_device_handle* openOnBus(libusb_context* context, int busNumber)
{
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
        libusb_device_descriptor descriptor{};
        // The tests run from left to right, so a device is opened only when bus and ids match. If
        // the open fails, the handle is reset and the search goes on.
        if (libusb_get_bus_number(devices[i]) == busNumber &&
            libusb_get_device_descriptor(devices[i], &descriptor) == 0 &&
            descriptor.idVendor == kVendor && descriptor.idProduct == kProduct &&
            libusb_open(devices[i], &handle) != 0) {
            handle = nullptr;
        }
    }
    // The 1 also drops the list's references to the devices. The opened handle holds its own, so
    // its device remains valid.
    libusb_free_device_list(devices, 1);
    return handle;
}

// Returns the seconds from sending the command until the last transfer is back, or nothing if the
// answer did not have the exact expected length. The content is not compared, only counted.
std::optional<double> floorRead(libusb_context* context, int busNumber)
{
    libusb_device_handle* handle = openOnBus(context, busNumber);
    // The claim fails while another driver holds the interface, so benchBlocks has to take it from
    // the kernel's driver first.
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
        std::printf("usbtmc_guest_bench: the instrument on bus %d cannot be claimed\n", busNumber);
        if (handle != nullptr) {
            libusb_close(handle);
        }
        return std::nullopt;
    }
    // The bulk endpoints as the bus numbered them.
    unsigned char outEndpoint = 0;
    unsigned char inEndpoint = 0;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) == 0) {
        const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
        for (int i = 0; i < setting.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
            // The low two bits of bmAttributes give the transfer type and bit 0x80 of the address
            // the direction, so endpoints of other types are passed over.
            if ((endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK) {
                ((endpoint.bEndpointAddress & 0x80) != 0 ? inEndpoint : outEndpoint) =
                    endpoint.bEndpointAddress;
            }
        }
        libusb_free_config_descriptor(config);
    }
    const auto message = [](std::uint8_t msgId, std::uint8_t tag, std::string_view payload,
                            std::uint32_t size) {
        // Header, payload and padding sized at once, the payload copied in only when there is
        // one.
        std::vector<unsigned char> bytes((12 + payload.size() + 3) / 4 * 4, 0);
        bytes[0] = msgId;
        bytes[1] = tag;
        // The tag's complement: tag 1 is followed by 0xFE.
        bytes[2] = static_cast<unsigned char>(~tag);
        for (std::size_t i = 0; i < 4; ++i) {
            // Least significant byte first, so a size of 16 becomes 10 00 00 00.
            bytes[4 + i] = static_cast<unsigned char>(size >> (8 * i));
        }
        bytes[8] = 1; // EOM; TermCharEnabled off for a request
        if (!payload.empty()) {
            std::memcpy(bytes.data() + 12, payload.data(), payload.size());
        }
        return bytes;
    };
    const std::string command = "BLOCK? " + std::to_string(kBlock) + "\n";
    std::vector<unsigned char> out =
        message(1, 1, command, static_cast<std::uint32_t>(command.size()));
    std::vector<unsigned char> request =
        message(2, 2, {}, static_cast<std::uint32_t>(blockTotal()));
    // message() sets this byte to 1 for the end of a message, which a request does not carry, so
    // it is cleared.
    request[8] = 0;
    int moved = 0;
    FloorRead read{handle};
    std::vector<std::vector<unsigned char>> buffers(kFloorTransfers,
                                                    std::vector<unsigned char>(kFloorTransferSize));
    std::vector<libusb_transfer*> transfers;
    // The buffers exist by now, so the clock covers the two sends, the reading and the cancelling.
    const auto started = Clock::now();
    bool ok = libusb_bulk_transfer(handle, outEndpoint, out.data(), static_cast<int>(out.size()),
                                   &moved, kTimeoutMs) == 0 &&
              libusb_bulk_transfer(handle, outEndpoint, request.data(),
                                   static_cast<int>(request.size()), &moved, kTimeoutMs) == 0;
    for (int i = 0; ok && i < kFloorTransfers; ++i) {
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, inEndpoint,
                                  buffers[static_cast<std::size_t>(i)].data(), kFloorTransferSize,
                                  onFloorDone, &read, kTimeoutMs);
        // Listed before it is submitted, so a transfer whose submission fails is still freed
        // below.
        transfers.push_back(transfer);
        ok = libusb_submit_transfer(transfer) == 0;
        read.inFlight += ok ? 1 : 0;
    }
    // Transfers queued behind the short one are cancelled once it came.
    bool cancelled = false;
    // Waits until every submitted transfer has been handed back, even after a failure, because
    // libusb may use the buffers, `read` and the transfers until then.
    while (read.inFlight > 0) {
        libusb_handle_events(context);
        if ((read.ended || read.failed) && !cancelled) {
            for (libusb_transfer* transfer : transfers) {
                // One pass is enough: once `ended` or `failed` is set, the callback queues nothing
                // more. For a transfer that is no longer pending, libusb just returns an error.
                libusb_cancel_transfer(transfer);
            }
            cancelled = true;
        }
    }
    const double seconds = Seconds(Clock::now() - started).count();
    for (libusb_transfer* transfer : transfers) {
        libusb_free_transfer(transfer);
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    // The answer's own header comes on top of the block.
    const std::size_t answer = (12 + blockTotal() + 3) / 4 * 4; // header, block, padding
    // `ended` alone would accept an answer that stopped early, so the total must match as well.
    if (!ok || !read.ended || read.received != answer) {
        std::printf("usbtmc_guest_bench: the raw whole-block read: %s, %zu of %zu bytes%s\n",
                    ok ? "sent" : "not sent", read.received, answer,
                    read.ended ? ", ended short" : "");
        return std::nullopt;
    }
    return seconds;
}

// In a new order each round (shuffled, the same seed every run). What a way follows matters
// under emulation: the raw whole-block read leaves the device slow for a while, and a write
// right after a read took half as long again as one after a write. A fixed order, even started
// elsewhere each round, gives each way the same neighbour every time, and so its own bias.
enum Way {
    // The values index kNames, `times` and the shuffled order, and the summary prints in this
    // order with FloorOfRead first, without a separator. A new way goes before kWays, with its
    // name at the same position in kNames.
    FloorOfRead,
    LibusbRead,
    KernelRead,
    NodeRead,
    LibusbWrite,
    KernelWrite,
    NodeWrite,
    BaselineWrite, // the previous main's library over libusb, where the guest has it
    kWays
};

const char* wayName(int way)
{
    // A name too many does not compile, but one too few leaves a null pointer at the end.
    static constexpr std::array<const char*, kWays> kNames{
        "raw whole-block read",           "backend over libusb read",       "kernel driver read()",
        "backend through the node read",  "backend over libusb write",      "kernel driver write()",
        "backend through the node write", "previous main over libusb write"};
    return kNames[static_cast<std::size_t>(way)];
}

// PyVISA's read_raw of the same block through the backend's library and through pyvisa-py's
// own USB code, both over libusb, in alternating rounds; for the record also through the
// backend in one chunk (what PyVISA's own handling of its 20 KiB chunks costs shows as the
// difference) and, with an older build's library staged, through that one, in the same rounds.
bool pyvisaReadRaw(const BlockBenchBus& bus)
{
    constexpr int kPyvisaRounds = 5;
    // Once is enough here, since all of these ways use libusb.
    if (!bus.setKernelDriver(false)) {
        return false;
    }
    // Positions in `ways` and `times`. Previous is valid only if the older library was found and
    // added as the fourth.
    enum { Ours, PyvisaPy, OursWhole, Previous };
    std::vector<std::string> ways{std::string("read-raw ") + kBackendLibrary, "read-raw @py",
                                  std::string("read-raw-whole ") + kBackendLibrary};
    if (access(kBaselineLibrary, R_OK) == 0) {
        ways.push_back(std::string("read-raw ") + kBaselineLibrary);
    }
    std::vector<std::vector<double>> times(ways.size());
    const std::string rest = " " + bus.resource + " " + std::to_string(kBlock);
    for (int round = 0; round < kPyvisaRounds; ++round) {
        // Each round starts with another, so none always follows the same one.
        for (std::size_t i = 0; i < ways.size(); ++i) {
            // With three ways, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0.
            const std::size_t which = (i + static_cast<std::size_t>(round)) % ways.size();
            const std::optional<double> micros = bus.pyvisa(ways[which] + rest);
            if (!micros) {
                std::printf("usbtmc_guest_bench: PyVISA %s failed\n", ways[which].c_str());
                return false;
            }
            // Microseconds to seconds, the unit megabytesPerSecond expects.
            times[which].push_back(*micros / 1e6);
        }
    }
    const std::vector<double>& ours = times[Ours];
    const std::vector<double>& peer = times[PyvisaPy];
    std::printf(
        "16 MiB block by PyVISA read_raw (medians of %d rounds): through "
        "libbenchtalk-usbtmc.so %.0f ms (%.1f MB/s); through pyvisa-py %.0f ms (%.1f MB/s); "
        "through libbenchtalk-usbtmc.so in one chunk %.0f ms (%.1f MB/s)\n",
        kPyvisaRounds, median(ours) * 1000, megabytesPerSecond(median(ours)), median(peer) * 1000,
        megabytesPerSecond(median(peer)), median(times[OursWhole]) * 1000,
        megabytesPerSecond(median(times[OursWhole])));
    // The other side's time is on top here, so larger is better: 3 means pyvisa-py takes three
    // times as long. The goals of benchBlocks' own ratios run the other way.
    std::printf("ratio %.3f  USB 16 MiB PyVISA read_raw, pyvisa-py / libbenchtalk-usbtmc.so "
                "(goal >= 3)\n",
                pairedMedian(peer, ours));
    std::printf("ratio %.3f  USB 16 MiB PyVISA read_raw through libbenchtalk-usbtmc.so, in 20 KiB "
                "chunks / in one (PyVISA's own cost of its chunks, for the record)\n",
                pairedMedian(ours, times[OursWhole]));
    if (times.size() > Previous) {
        const std::vector<double>& previous = times[Previous];
        std::printf("ratio %.3f  USB 16 MiB PyVISA read_raw, the previous build's "
                    "libbenchtalk-usbtmc.so / this one (for the record) (%.1f / %.1f MB/s)\n",
                    pairedMedian(previous, ours), megabytesPerSecond(median(previous)),
                    megabytesPerSecond(median(ours)));
    }
    return true;
}

} // namespace

// Returns 0 when every way delivered an exact block in every round, and 1 otherwise. The goals are
// only printed as text; missing one does not change the result.
int benchBlocks(const BlockBenchBus& bus)
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::printf("usbtmc_guest_bench: no libusb\n");
        return 1;
    }
    // Built once, outside all the clocks, and used by every write.
    const std::vector<unsigned char> message = dataMessage();
    std::array<std::vector<double>, kWays> times;
    std::array<int, kWays> order{};
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(20261224);
    for (int round = 0; round < kRounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const int way : order) {
            // baselineBackend() settles its answer on the first call, so this way is skipped in
            // every round or in none and its series is either complete or empty.
            if (way == BaselineWrite && baselineBackend() == nullptr) {
                continue;
            }
            const bool overLibusb = way == LibusbRead || way == FloorOfRead || way == LibusbWrite ||
                                    way == BaselineWrite;
            if (!bus.setKernelDriver(!overLibusb)) {
                std::printf("usbtmc_guest_bench: cannot move the interface\n");
                return 1;
            }
            // Looked up again after each move of the interface. Without a node the path is empty,
            // the open fails and the way is reported as failed.
            const std::string node = overLibusb ? std::string() : bus.node().value_or("");
            std::optional<double> seconds;
            switch (way) {
            case LibusbRead:
            case NodeRead:
                seconds = backendRead(bus.resource);
                break;
            case KernelRead:
                seconds = kernelRead(node);
                break;
            case FloorOfRead:
                seconds = floorRead(context, bus.busNumber);
                break;
            case LibusbWrite:
            case NodeWrite:
                seconds = backendWrite(linkedBackend(), bus.resource, message);
                break;
            case BaselineWrite:
                seconds = backendWrite(*baselineBackend(), bus.resource, message);
                break;
            case KernelWrite:
                seconds = kernelWrite(node, message);
                break;
            default:
                break;
            }
            // Stopping at once, instead of leaving a gap, keeps the series the same length.
            if (!seconds) {
                std::printf("usbtmc_guest_bench: 16 MiB block, %s failed or was not exact\n",
                            wayName(way));
                libusb_exit(context);
                return 1;
            }
            times[static_cast<std::size_t>(way)].push_back(*seconds);
        }
    }
    libusb_exit(context);
    const auto of = [&](int way) { return times[static_cast<std::size_t>(way)]; };
    // Tested before it is called, because the caller may leave it unset.
    if (bus.pyvisa && !pyvisaReadRaw(bus)) {
        return 1;
    }
    std::printf("16 MiB block (medians of %d rounds):", kRounds);
    for (int way = 0; way < kWays; ++way) {
        if (of(way).empty()) {
            continue;
        }
        std::printf("%s %s %.0f ms (%.1f MB/s)", way == FloorOfRead ? "" : ";", wayName(way),
                    median(of(way)) * 1000, megabytesPerSecond(median(of(way))));
    }
    std::printf("\n");
    // The ratio is of times and the figures in brackets are speeds, in the same order: 0.5 means
    // the first way took half the time, at about twice the MB/s.
    const auto ratio = [&](int numerator, int denominator, const char* what) {
        std::printf("ratio %.3f  %s (%.1f / %.1f MB/s)\n",
                    pairedMedian(of(numerator), of(denominator)), what,
                    megabytesPerSecond(median(of(numerator))),
                    megabytesPerSecond(median(of(denominator))));
    };
    ratio(
        LibusbRead, KernelRead,
        "USB 16 MiB read, backend over libusb / read() on the kernel's /dev/usbtmc (goal <= 1.0)");
    ratio(NodeRead, KernelRead,
          "USB 16 MiB read, backend through /dev/usbtmc / read() on it (goal <= 1.02)");
    ratio(LibusbWrite, KernelWrite,
          "USB 16 MiB write, backend over libusb / write() on the kernel's /dev/usbtmc (goal <= "
          "1.0)");
    ratio(NodeWrite, KernelWrite,
          "USB 16 MiB write, backend through /dev/usbtmc / write() on it (for the record)");
    // An empty series has no median, so these two lines appear only where the older library was
    // measured.
    if (!of(BaselineWrite).empty()) {
        ratio(BaselineWrite, KernelWrite,
              "USB 16 MiB write, previous main over libusb / write() on the kernel's /dev/usbtmc "
              "(for the record)");
        ratio(LibusbWrite, BaselineWrite,
              "USB 16 MiB write over libusb, backend / previous main (for the record)");
    }
    ratio(FloorOfRead, KernelRead,
          "USB 16 MiB read, raw libusb with one request for the whole block and 4 transfers in "
          "flight / read() on the kernel's /dev/usbtmc (the emulated device's cost of a "
          "whole-block answer, for the record)");
    return 0;
}
