/*
 * Measures how long a service request takes to wake a waiting caller, by subtracting the time the
 * emulated instrument stamped in a file from the clock read right after the wait returns.
 * benchServiceRequests binds or releases the kernel's driver before each round, then hands the
 * round to backendRound or kernelRound, which arm the instrument, collect one latency per request
 * and return the median, or nothing once a request fails. The paths take turns within a round, so
 * ratios compare figures taken close together. Each request has to be acknowledged before the next
 * command goes out.
 */
#include "srq_bench.h"

#include "baseline_backend.h"
#include "visa_extended_api.h"

#include <linux/usb/tmc.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Odd, so the median over rounds is a true middle value: index 15 / 2 = 7 has seven values on
// either side.
constexpr int kRounds = 15;
constexpr int kRequestsPerRound = 20;
// In milliseconds, for viWaitOnEvent and the ioctl alike, so a lost notification fails the round
// instead of hanging the guest.
constexpr ViUInt32 kWaitMs = 5000;
// The request comes this long after the command, so every wait is under way when it does.
constexpr std::string_view kSlowOperation = "BUSY 20;*OPC\n";
// In IEEE 488.2 terms, *ESE 1 lets the operation complete bit that *OPC sets reach the event
// summary, and *SRE 32 lets that summary (bit 5 of the status byte) request service. *CLS goes
// first, so an old event can't raise a request at once.
constexpr std::string_view kArm = "*CLS;*ESE 1;*SRE 32\n";
// The masks are cleared before the events, so nothing can request service while the rest is being
// wiped.
constexpr std::string_view kDisarm = "*SRE 0;*ESE 0;*CLS\n";

// Takes a copy, so sorting leaves the caller's order by round intact. The list must not be empty.
// An even count gives the upper of the two middle values: index 10 of 20.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// How long ago the instrument sent its last notification, by the clock read at `woken`.
std::optional<double> sinceNotification(const std::string& stampFile, Clock::time_point woken)
{
    const int fd = open(stampFile.c_str(), O_RDONLY | O_CLOEXEC);
    std::int64_t stamp = 0;
    // The stamp is a raw 64-bit integer in the machine's own byte order. A missing file or a short
    // read gives no latency, which fails the round.
    const bool read = fd >= 0 && pread(fd, &stamp, sizeof stamp, 0) == sizeof stamp;
    if (fd >= 0) {
        close(fd);
    }
    if (!read) {
        return std::nullopt;
    }
    // The integer is taken as nanoseconds on steady_clock's own time line, so the subtraction only
    // means something if the instrument stamps from that same clock.
    const Clock::time_point sent{std::chrono::nanoseconds{stamp}};
    return Micros(woken - sent).count();
}

bool visaWrite(const BackendCalls& visa, ViSession vi, std::string_view text)
{
    ViUInt32 count = 0;
    return visa.viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                        static_cast<ViUInt32>(text.size()), &count) == VI_SUCCESS;
}

// Reads the answer only to take it off the instrument, as the text is thrown away. The read is
// judged by viFailed because viRead has more than one success code, while the write must return
// exactly VI_SUCCESS.
bool visaQuery(const BackendCalls& visa, ViSession vi, std::string_view text)
{
    std::array<unsigned char, 64> answer{};
    ViUInt32 count = 0;
    return visaWrite(visa, vi, text) &&
           !viFailed(visa.viRead(vi, answer.data(), answer.size(), &count));
}

// The median latency of one round through a library's queue (the backend linked in, or the
// previous main's), on whichever road it takes.
std::optional<double> backendRound(const BackendCalls& visa, const SrqBenchBus& bus)
{
    ViSession manager = VI_NULL;
    ViSession vi = VI_NULL;
    if (visa.viOpenDefaultRM(&manager) != VI_SUCCESS ||
        visa.viOpen(manager, bus.resource.c_str(), VI_NULL, VI_NULL, &vi) != VI_SUCCESS) {
        std::printf("usbtmc_guest_bench: the backend cannot open %s\n", bus.resource.c_str());
        visa.viClose(manager);
        return std::nullopt;
    }
    std::vector<double> latencies;
    // The queue is enabled before the instrument is armed, so no request can arrive while there is
    // nowhere to put it.
    bool ok = visa.viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL) == VI_SUCCESS &&
              visaWrite(visa, vi, kArm);
    for (int i = 0; ok && i < kRequestsPerRound; ++i) {
        ViEventType type = 0;
        ViEvent context = VI_NULL;
        ok = visaWrite(visa, vi, kSlowOperation) &&
             visa.viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, kWaitMs, &type, &context) == VI_SUCCESS;
        // Read before the result is checked or the stamp file opened, so neither adds to the
        // latency.
        const Clock::time_point woken = Clock::now();
        if (ok) {
            visa.viClose(context);
            const std::optional<double> latency = sinceNotification(bus.stampFile, woken);
            ViUInt16 statusByte = 0;
            // The serial poll and *ESR? end the request, so the next can come.
            ok = latency && visa.viReadSTB(vi, &statusByte) == VI_SUCCESS &&
                 visaQuery(visa, vi, "*ESR?\n");
            if (ok) {
                latencies.push_back(*latency);
            }
        }
    }
    // Also runs after a failure, with its result ignored, so the next round doesn't inherit an
    // armed instrument.
    visaWrite(visa, vi, kDisarm);
    // Closing the resource manager's session also closes the sessions opened through it, so vi
    // needs no close of its own.
    visa.viClose(manager);
    if (!ok) {
        std::printf("usbtmc_guest_bench: a service request through the backend failed\n");
        return std::nullopt;
    }
    return median(latencies);
}

bool nodeWrite(int fd, std::string_view text)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The same through the kernel driver's own interface: USBTMC488_IOCTL_WAIT_SRQ, then READ_STB.
std::optional<double> kernelRound(const SrqBenchBus& bus, const std::string& node)
{
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("usbtmc_guest_bench: cannot open %s\n", node.c_str());
        return std::nullopt;
    }
    std::vector<double> latencies;
    std::array<char, 64> answer{};
    bool ok = nodeWrite(fd, kArm);
    for (int i = 0; ok && i < kRequestsPerRound; ++i) {
        std::uint32_t timeout = kWaitMs;
        ok = nodeWrite(fd, kSlowOperation) && ioctl(fd, USBTMC488_IOCTL_WAIT_SRQ, &timeout) == 0;
        const Clock::time_point woken = Clock::now();
        if (ok) {
            const std::optional<double> latency = sinceNotification(bus.stampFile, woken);
            std::uint8_t statusByte = 0;
            // READ_STB and the *ESR? exchange acknowledge the request as in backendRound. They
            // follow the clock reading, so their cost stays out of the figure.
            ok = latency && ioctl(fd, USBTMC488_IOCTL_READ_STB, &statusByte) == 0 &&
                 nodeWrite(fd, "*ESR?\n") && read(fd, answer.data(), answer.size()) > 0;
            if (ok) {
                latencies.push_back(*latency);
            }
        }
    }
    nodeWrite(fd, kDisarm);
    close(fd);
    if (!ok) {
        std::printf("usbtmc_guest_bench: a service request through the driver's node failed\n");
        return std::nullopt;
    }
    return median(latencies);
}

// The previous main's library, where the guest has it, on both roads too.
enum class Path { Libusb, Kernel, BackendOnNode, BaselineLibusb, BaselineOnNode };

} // namespace

// Returns 0 after printing the figures, or 1 at the first step that fails, without printing
// medians from incomplete rounds.
int benchServiceRequests(const SrqBenchBus& bus)
{
    std::vector<Path> paths{Path::Libusb, Path::Kernel, Path::BackendOnNode};
    const BackendCalls* baseline = baselineBackend();
    if (baseline != nullptr) {
        paths.push_back(Path::BaselineLibusb);
        paths.push_back(Path::BaselineOnNode);
    }
    // Indexed by the value of Path, not by position in `paths`, with one slot for each enumerator.
    std::array<std::vector<double>, 5> times;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Rotates the starting path: with three paths, round 1 runs Kernel, BackendOnNode,
            // Libusb.
            const Path path = paths[(i + static_cast<std::size_t>(round)) % paths.size()];
            const bool overLibusb = path == Path::Libusb || path == Path::BaselineLibusb;
            if (!bus.setKernelDriver(!overLibusb)) {
                std::printf("usbtmc_guest_bench: cannot move the interface\n");
                return 1;
            }
            std::optional<double> micros;
            if (path == Path::Kernel) {
                // Looked up after the driver is bound, because the node exists only while it is.
                const std::optional<std::string> node = bus.node();
                micros = node ? kernelRound(bus, *node) : std::nullopt;
            } else if (path == Path::BaselineLibusb || path == Path::BaselineOnNode) {
                micros = backendRound(*baseline, bus);
            } else {
                micros = backendRound(linkedBackend(), bus);
            }
            if (!micros) {
                return 1;
            }
            times[static_cast<std::size_t>(path)].push_back(*micros);
        }
    }
    const auto timesOf = [&](Path path) { return times[static_cast<std::size_t>(path)]; };
    // Each path adds one figure per round, so index i is the same round for both. If 40 us / 50 us
    // is followed by 80 us / 100 us on a slowed machine, both rounds still give 0.8.
    const auto pairedRatio = [&](Path path, Path peer) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < timesOf(path).size(); ++i) {
            ratios.push_back(timesOf(path)[i] / timesOf(peer)[i]);
        }
        return median(ratios);
    };
    std::printf("service request, notification to the wait's return: backend over libusb "
                "%.0f us, the kernel driver's WAIT_SRQ %.0f us, backend through the driver's "
                "node %.0f us (medians)\n",
                median(timesOf(Path::Libusb)), median(timesOf(Path::Kernel)),
                median(timesOf(Path::BackendOnNode)));
    std::printf("ratio %.3f  USB service request latency, backend viWaitOnEvent over libusb / "
                "the kernel driver's USBTMC488_IOCTL_WAIT_SRQ (goal <= 1.0)\n",
                pairedRatio(Path::Libusb, Path::Kernel));
    std::printf("ratio %.3f  USB service request latency, backend viWaitOnEvent through "
                "/dev/usbtmc / the kernel driver's USBTMC488_IOCTL_WAIT_SRQ (goal <= 1.0)\n",
                pairedRatio(Path::BackendOnNode, Path::Kernel));
    // Without the baseline library its two lists are empty, and median needs at least one value.
    if (baseline != nullptr) {
        std::printf("service request through %s: over libusb %.0f us, through the node %.0f us "
                    "(medians)\n",
                    kBaselineLibrary, median(timesOf(Path::BaselineLibusb)),
                    median(timesOf(Path::BaselineOnNode)));
        std::printf("ratio %.3f  USB service request latency over libusb, backend / %s (for "
                    "the record)\n",
                    pairedRatio(Path::Libusb, Path::BaselineLibusb), kBaselineLibrary);
        std::printf("ratio %.3f  USB service request latency through /dev/usbtmc, backend / %s "
                    "(for the record)\n",
                    pairedRatio(Path::BackendOnNode, Path::BaselineOnNode), kBaselineLibrary);
    }
    return 0;
}
