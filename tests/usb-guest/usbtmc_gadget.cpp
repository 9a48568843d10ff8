// The emulated USB instrument: a USBTMC (USB488) interface over FunctionFS, answering the host
// on its bulk pipes and its class requests on ep0. "usb488" is a USB488.2 interface with an
// interrupt-IN endpoint, TRIGGER and the remote/local requests; "plain" has only the bulk pipes
// and none of those capabilities (READ_STATUS_BYTE answered on ep0).
// Usage: usbtmc_gadget <functionfs mount> usb488|plain [serial]
#include "emulated_instrument.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// USBTMC class requests and their status values.
constexpr std::uint8_t kInitiateAbortBulkOut = 1;
constexpr std::uint8_t kCheckAbortBulkOutStatus = 2;
constexpr std::uint8_t kInitiateAbortBulkIn = 3;
constexpr std::uint8_t kCheckAbortBulkInStatus = 4;
constexpr std::uint8_t kInitiateClear = 5;
constexpr std::uint8_t kCheckClearStatus = 6;
constexpr std::uint8_t kGetCapabilities = 7;
constexpr std::uint8_t kReadStatusByte = 128;
constexpr std::uint8_t kServiceRequest = 0x81; // bNotify1 of a service request notification
constexpr std::uint8_t kRenControl = 160;
constexpr std::uint8_t kGoToLocal = 161;
constexpr std::uint8_t kLocalLockout = 162;
constexpr std::uint8_t kSuccess = 0x01;
constexpr std::uint8_t kPending = 0x02;
constexpr std::uint8_t kFailed = 0x80;
constexpr std::uint8_t kTransferNotInProgress = 0x81;

// A status check first lets a bulk-IN write that is about to finish do so, so that its answer
// says what the host will find on the pipe, as a hardware FIFO's state would.
constexpr auto kSettleTime = std::chrono::milliseconds{20};
// After an ep0 or bulk-OUT error other than an interrupted call (the UDC going away, say):
// try again, without spinning.
constexpr auto kErrorPause = std::chrono::milliseconds{10};
// How long a clear waits at most for the bulk-OUT thread to take in what came before it.
constexpr auto kCatchUpTime = std::chrono::milliseconds{200};
// How long a request left unanswered keeps ep0 silent at most: longer than any host waits.
constexpr auto kLongestSilence = std::chrono::seconds{10};

// The most one bulk-IN write() hands FunctionFS: whole packets at both speeds.
constexpr std::size_t kLargestWrite = 1024 * 1024;

// Ends a blocking bulk-IN write with EINTR, which makes FunctionFS dequeue its request: the
// device's way to take back data the host has not read.
constexpr int kCancelSignal = SIGUSR1;
void onCancelSignal(int) {}

// FunctionFS names the endpoint files ep1, ep2, ... in the order of the descriptors; the
// interrupt-IN endpoint, where there is one, comes first, so no host may assume bulk is ep1.
struct EndpointFiles {
    int interruptIn; // 0 for none
    int bulkOut;
    int bulkIn;
};
constexpr EndpointFiles kUsb488Files{1, 2, 3};
constexpr EndpointFiles kPlainFiles{0, 1, 2};

// GET_CAPABILITIES: the USB488 interface capabilities (USB488.2, REN_CONTROL/GO_TO_LOCAL/
// LOCAL_LOCKOUT, TRIGGER) and device capabilities (SCPI, SR1, RL1, DT1).
constexpr std::uint8_t kUsb488InterfaceCapabilities = 0x07;
constexpr std::uint8_t kUsb488DeviceCapabilities = 0x0F;

// One speed's interface and endpoint descriptors.
std::vector<std::uint8_t> endpoints(bool interruptIn, std::uint16_t bulkPacket,
                                    std::uint8_t interval)
{
    std::vector<std::uint8_t> bytes;
    const auto append = [&](const auto& descriptor) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(&descriptor);
        bytes.insert(bytes.end(), first, first + sizeof descriptor);
    };
    const auto endpoint = [](std::uint8_t address, std::uint8_t type, std::uint16_t packet,
                             std::uint8_t every) {
        return usb_endpoint_descriptor_no_audio{
            USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, type, packet, every};
    };
    const auto count = static_cast<std::uint8_t>(interruptIn ? 3 : 2);
    append(usb_interface_descriptor{USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, count, 0xFE,
                                    0x03, 0x01, 1});
    if (interruptIn) {
        append(endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 2, interval));
    }
    append(endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, bulkPacket, 0));
    append(endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, bulkPacket, 0));
    return bytes;
}

struct Strings {
    usb_functionfs_strings_head head;
    __le16 language;
    char interfaceName[sizeof("USBTMC")];
} __attribute__((packed));

bool writeAll(int fd, const void* data, std::size_t size)
{
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// For the benchmark: when the last service request notification went out (steady clock, ns),
// in the file BENCHTALK_SRQ_STAMP names, so the host can time its wait from the device's side.
void markNotificationTime()
{
    static const int file = [] {
        const char* path = std::getenv("BENCHTALK_SRQ_STAMP");
        return path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }();
    if (file < 0) {
        return;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (pwrite(file, &now, sizeof now, 0) != sizeof now) {
        std::perror("usbtmc_gadget: stamp");
    }
}

class Gadget {
  public:
    Gadget(std::string root, bool usb488, const std::string& serial)
        : m_root(std::move(root)), m_usb488(usb488), m_files(usb488 ? kUsb488Files : kPlainFiles),
          m_instrument(guestIdentity(serial))
    {
    }

    bool start()
    {
        struct sigaction action {};
        action.sa_handler = onCancelSignal; // no SA_RESTART: the write must end
        sigemptyset(&action.sa_mask);
        if (sigaction(kCancelSignal, &action, nullptr) != 0) {
            return fail("sigaction");
        }
        m_ep0 = open((m_root + "/ep0").c_str(), O_RDWR);
        if (m_ep0 < 0) {
            return fail("open ep0");
        }
        const std::vector<std::uint8_t> fullSpeed = endpoints(m_usb488, 64, 1);
        const std::vector<std::uint8_t> highSpeed = endpoints(m_usb488, 512, 4);
        const auto count = static_cast<std::uint32_t>(m_usb488 ? 4 : 3);
        usb_functionfs_descs_head_v2 head{
            FUNCTIONFS_DESCRIPTORS_MAGIC_V2,
            static_cast<std::uint32_t>(sizeof head + 8 + fullSpeed.size() + highSpeed.size()),
            FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC};
        std::vector<std::uint8_t> descriptors(sizeof head);
        std::memcpy(descriptors.data(), &head, sizeof head);
        for (const std::uint32_t counted : {count, count}) {
            const auto* first = reinterpret_cast<const std::uint8_t*>(&counted);
            descriptors.insert(descriptors.end(), first, first + sizeof counted);
        }
        descriptors.insert(descriptors.end(), fullSpeed.begin(), fullSpeed.end());
        descriptors.insert(descriptors.end(), highSpeed.begin(), highSpeed.end());
        const Strings strings{{FUNCTIONFS_STRINGS_MAGIC, sizeof(Strings), 1, 1}, 0x0409, "USBTMC"};
        if (!writeAll(m_ep0, descriptors.data(), descriptors.size()) ||
            !writeAll(m_ep0, &strings, sizeof strings)) {
            return fail("write descriptors");
        }
        // The endpoint files exist only now that ep0 has the descriptors.
        const auto endpointFile = [&](int number) {
            return open((m_root + "/ep" + std::to_string(number)).c_str(), O_RDWR);
        };
        m_interruptIn = m_usb488 ? endpointFile(m_files.interruptIn) : -1;
        m_bulkOut = endpointFile(m_files.bulkOut);
        m_bulkIn = endpointFile(m_files.bulkIn);
        if ((m_usb488 && m_interruptIn < 0) || m_bulkOut < 0 || m_bulkIn < 0) {
            return fail("open endpoints");
        }
        std::puts("usbtmc_gadget: descriptors written");
        std::fflush(stdout);
        return true;
    }

    void run()
    {
        m_bulkOutTask = "/proc/self/task/" + std::to_string(gettid()); // this thread's
        std::thread writer([this] { writerLoop(); });
        m_writerThread = writer.native_handle();
        std::thread control([this] { controlLoop(); });
        std::thread notifier([this] { notifierLoop(); });
        bulkOutLoop();
        control.join();
        writer.join();
        notifier.join();
    }

  private:
    // One bulk-IN write; `stop` is a device stuck mid-answer, waiting for an abort or a clear.
    struct Write {
        Bytes bytes{};
        std::optional<std::uint8_t> tag{}; // the transfer it belongs to, if any
        bool lastOfTransfer = false;
        bool stop = false;
        std::chrono::milliseconds delay{0}; // before it goes out
    };

    bool fail(const char* what)
    {
        std::fprintf(stderr, "usbtmc_gadget: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    // Says what went wrong once, not on every retry.
    void pauseAfterError(const char* what, int& lastError)
    {
        if (errno != lastError) {
            lastError = errno;
            fail(what);
        }
        std::this_thread::sleep_for(kErrorPause);
    }

    std::size_t bulkInPacketSize()
    {
        usb_endpoint_descriptor descriptor{};
        if (ioctl(m_bulkIn, FUNCTIONFS_ENDPOINT_DESC, &descriptor) < 0) {
            return 512;
        }
        return descriptor.wMaxPacketSize; // at the speed the host runs
    }

    // An abort names its endpoint, one sent to the other pipe is a request error. FunctionFS
    // has already stalled a request to an endpoint the function lacks, and hands over the
    // number of the endpoint's file in place of the address the host used.
    static bool addressesEndpoint(const usb_ctrlrequest& setup, int file)
    {
        return setup.wIndex == file;
    }

    // FunctionFS halts an endpoint when its file is used against its direction.
    static void halt(int endpoint, bool in)
    {
        std::array<std::uint8_t, 1> ignored{};
        [[maybe_unused]] const ssize_t halted =
            in ? read(endpoint, ignored.data(), 1) : write(endpoint, ignored.data(), 1);
    }

    bool bulkInIdle() const { return !m_writing && m_writes.empty(); }

    // Waits while a fault keeps bulk-OUT from taking data; then how much one read may take.
    // Whole packets only: a request that ends inside a packet the host sends is an overflow
    // to the host, not a pipe that stopped.
    std::size_t bulkOutRoom(std::size_t buffer)
    {
        constexpr std::size_t kPacket = 512; // a multiple of the full-speed packet too
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_bulkOutBudget || *m_bulkOutBudget >= kPacket; });
        return m_bulkOutBudget ? std::min(buffer, *m_bulkOutBudget / kPacket * kPacket) : buffer;
    }

    void bulkOutLoop()
    {
        BulkOutParser parser;
        // Large enough for a whole transfer of a large write: one read each.
        std::vector<std::uint8_t> buffer(1024 * 1024);
        int lastError = 0;
        for (;;) {
            const ssize_t received = read(m_bulkOut, buffer.data(), bulkOutRoom(buffer.size()));
            if (received < 0) {
                if (errno == ESHUTDOWN) {
                    std::this_thread::sleep_for(kErrorPause); // unbound or re-enumerating
                } else if (errno != EINTR) {
                    pauseAfterError("read bulk-OUT", lastError);
                }
                continue;
            }
            lastError = 0;
            const Bytes transfer(buffer.begin(), buffer.begin() + received);
            std::unique_lock lock(m_mutex);
            if (m_bulkOutBudget) {
                *m_bulkOutBudget -= std::min(*m_bulkOutBudget, static_cast<std::size_t>(received));
            }
            ++m_bulkOutTransfers;
            m_changed.notify_all();
            if (m_clearing && !clearDone()) {
                parser.reset(); // a clear in progress takes nothing in
                continue;
            }
            if (std::exchange(m_parserCleared, false)) {
                parser.reset();
            }
            for (const BulkOutParser::Event& event : parser.feed(transfer)) {
                if (event.message) {
                    m_instrument.onMessage(*event.message);
                    takeFaults();
                }
                if (event.trigger && m_usb488) {
                    m_instrument.onTrigger();
                }
                if (event.request) {
                    onRequest(*event.request);
                }
                // A request waits for output, as it does on a real instrument.
                answerRequest();
                noteServiceRequest();
            }
            m_partialOutTag = parser.partialTag();
            m_outPayloadSoFar = parser.payloadSoFar();
            // Stopped altogether: bulk-OUT is not read, so the host's next transfer waits.
            const auto frozenUntil = m_frozenUntil;
            lock.unlock();
            std::this_thread::sleep_until(frozenUntil);
        }
    }

    void takeFaults()
    {
        const DeviceFaults faults = m_instrument.takeFaults();
        m_unansweredClassRequests += faults.unansweredClassRequests;
        m_pendingClearChecks += faults.pendingClearChecks;
        m_stallNextRequest = m_stallNextRequest || faults.stallBulkIn;
        if (faults.answerDelayMs) {
            m_answerDelay = std::chrono::milliseconds{*faults.answerDelayMs};
        }
        if (faults.freezeMs) {
            m_frozenUntil =
                std::chrono::steady_clock::now() + std::chrono::milliseconds{*faults.freezeMs};
        }
        if (faults.bulkOutBudget) {
            m_bulkOutBudget = faults.bulkOutBudget;
        }
        if (faults.stallBulkOut) {
            halt(m_bulkOut, false);
        }
    }

    void onRequest(const BulkOutParser::Request& request)
    {
        if (m_stallNextRequest && bulkInIdle()) {
            m_stallNextRequest = false;
            halt(m_bulkIn, true); // whatever output the instrument has stays queued
            return;
        }
        m_request = request;
        m_transferTag = request.tag; // in progress until its last byte has gone out
        m_sentInTransfer = 0;
    }

    void answerRequest()
    {
        if (!m_request || !m_instrument.hasOutput()) {
            return;
        }
        const std::uint8_t tag = m_request->tag;
        Answer answer = m_instrument.answer(tag, m_request->maxSize, bulkInPacketSize());
        m_request.reset();
        std::vector<Write> writes;
        for (std::size_t i = 0; i < answer.transfers.size(); ++i) {
            Bytes& transfer = answer.transfers[i];
            const std::size_t before = transfer.size();
            transfer = takeBackable(std::move(transfer));
            // Padded past a full packet, the transfer ends short: the zero-length packet that
            // ended it goes.
            const bool padded = transfer.size() != before;
            // FunctionFS copies each write into a buffer of its own: a large transfer goes in
            // pieces of whole packets, which the host sees as one transfer.
            std::size_t offset = 0;
            for (; transfer.size() - offset > kLargestWrite; offset += kLargestWrite) {
                const auto piece = transfer.begin() + static_cast<long>(offset);
                writes.push_back(Write{
                    .bytes = Bytes(piece, piece + static_cast<long>(kLargestWrite)), .tag = tag});
            }
            transfer.erase(transfer.begin(), transfer.begin() + static_cast<long>(offset));
            writes.push_back(Write{.bytes = std::move(transfer), .tag = tag});
            if (padded && before % bulkInPacketSize() == 0 && i + 1 < answer.transfers.size() &&
                answer.transfers[i + 1].empty()) {
                ++i;
            }
        }
        if (answer.stopsAfter) {
            writes.push_back(Write{.tag = tag, .stop = true});
        }
        writes.back().lastOfTransfer = true;
        writes.front().delay = m_answerDelay;
        m_writes.insert(m_writes.end(), std::make_move_iterator(writes.begin()),
                        std::make_move_iterator(writes.end()));
        m_changed.notify_all();
    }

    // dummy_hcd completes a bulk-IN write of at most 64 bytes at once, its copy kept where
    // neither a signal nor a clear can take it back, so an answer the host never read would
    // outlive the clear that should drop it. A transfer that carries its whole TransferSize is
    // padded past that size instead: what follows TransferSize is padding to every host.
    static Bytes takeBackable(Bytes transfer)
    {
        constexpr std::size_t kHeader = 12;
        constexpr std::size_t kDummyFifo = 64;
        if (transfer.size() < kHeader || transfer.size() > kDummyFifo) {
            return transfer;
        }
        std::size_t transferSize = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            transferSize |= std::size_t{transfer[4 + i]} << (8 * i);
        }
        if (kHeader + transferSize <= transfer.size()) {
            transfer.resize(kDummyFifo + 4, 0);
        }
        return transfer;
    }

    void writerLoop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return !m_writes.empty(); });
            Write next = std::move(m_writes.front());
            m_writes.pop_front();
            const std::uint64_t generation = m_generation;
            m_writing = true;
            m_writingGeneration = generation;
            const auto cancelled = [&] { return m_generation != generation; };
            if (next.delay.count() > 0 && m_changed.wait_for(lock, next.delay, cancelled)) {
                // taken back while it waited
            } else if (next.stop) {
                m_changed.wait(lock, cancelled);
            } else {
                lock.unlock();
                const bool sent = writeAll(m_bulkIn, next.bytes.data(), next.bytes.size());
                lock.lock();
                if (sent && m_generation == generation) {
                    m_sentInTransfer += next.bytes.size();
                }
            }
            if (next.lastOfTransfer && m_generation == generation && m_transferTag == next.tag) {
                m_transferTag.reset();
            }
            m_writing = false;
            m_changed.notify_all();
        }
    }

    // Under m_mutex, after anything that can change the status byte: a service request that
    // has just arisen goes out on interrupt-IN as bNotify1 0x81 with the status byte.
    void noteServiceRequest()
    {
        if (const std::optional<std::uint8_t> statusByte = m_instrument.takeServiceRequest();
            statusByte && m_usb488) {
            m_notifications.push_back({kServiceRequest, *statusByte});
            m_changed.notify_all();
        }
    }

    // The interrupt-IN notifications (READ_STATUS_BYTE's answers, service requests), apart
    // from ep0's thread: the host reads them when it likes, and a host that never does must not
    // stall the control endpoint. Here too an operation under way completes when it is due.
    void notifierLoop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            const auto due = m_instrument.operationDue();
            const auto woken = [&] {
                return !m_notifications.empty() || m_instrument.operationDue() != due;
            };
            if (due) {
                m_changed.wait_until(lock, *due, woken);
                m_instrument.completeOperations(std::chrono::steady_clock::now());
                noteServiceRequest();
            } else {
                m_changed.wait(lock, woken);
            }
            if (m_notifications.empty()) {
                continue;
            }
            const std::array<std::uint8_t, 2> notification = m_notifications.front();
            m_notifications.pop_front();
            lock.unlock();
            if (notification[0] == kServiceRequest) {
                markNotificationTime();
            }
            writeAll(m_interruptIn, notification.data(), notification.size());
            lock.lock();
        }
    }

    // Takes back everything bound for bulk-IN, including a write the host is not reading.
    void cancelBulkIn()
    {
        ++m_generation;
        m_writes.clear();
        m_request.reset();
        m_transferTag.reset();
        m_changed.notify_all();
        interruptStaleWrite();
    }

    void interruptStaleWrite()
    {
        if (m_writing && m_writingGeneration != m_generation) {
            pthread_kill(m_writerThread, kCancelSignal);
        }
    }

    // Waits a little for bulk-IN to go idle; a signal that came just before the writer entered
    // write() is sent again.
    void settle(std::unique_lock<std::mutex>& lock)
    {
        const auto until = std::chrono::steady_clock::now() + kSettleTime;
        while (!bulkInIdle() && std::chrono::steady_clock::now() < until) {
            interruptStaleWrite();
            m_changed.wait_for(lock, std::chrono::milliseconds{1});
        }
    }

    bool clearDone() const { return bulkInIdle() && m_clearChecksLeft == 0; }

    // Returns the reply to a device-to-host class request, or nothing to stall it.
    std::optional<Bytes> classReply(const usb_ctrlrequest& setup)
    {
        std::unique_lock lock(m_mutex);
        const auto tag = static_cast<std::uint8_t>(setup.wValue & 0xFF);
        const bool toBulkIn =
            setup.bRequest == kInitiateAbortBulkIn || setup.bRequest == kCheckAbortBulkInStatus;
        const bool toBulkOut =
            setup.bRequest == kInitiateAbortBulkOut || setup.bRequest == kCheckAbortBulkOutStatus;
        if ((toBulkIn && !addressesEndpoint(setup, m_files.bulkIn)) ||
            (toBulkOut && !addressesEndpoint(setup, m_files.bulkOut))) {
            return std::nullopt;
        }
        switch (setup.bRequest) {
        case kInitiateAbortBulkIn:
            if (m_transferTag == tag) {
                cancelBulkIn();
                // A short packet ends the aborted transfer on the host.
                m_writes.push_back(Write{});
                m_changed.notify_all();
                return Bytes{kSuccess, tag};
            }
            if (m_transferTag) {
                return Bytes{kTransferNotInProgress, *m_transferTag};
            }
            return Bytes{kFailed, tag};
        case kCheckAbortBulkInStatus: {
            settle(lock);
            const bool queued = !bulkInIdle();
            Bytes status{queued ? kPending : kSuccess, queued ? std::uint8_t{1} : std::uint8_t{0},
                         0, 0};
            for (std::size_t i = 0; i < 4; ++i) {
                status.push_back(static_cast<std::uint8_t>(m_sentInTransfer >> (8 * i)));
            }
            return status;
        }
        case kInitiateAbortBulkOut: {
            // Whatever the host was sending, the pipe takes data again; the transfer it
            // aborts is dropped, and what came of its message is kept for TAKEN?.
            m_bulkOutBudget.reset();
            m_changed.notify_all();
            if (m_partialOutTag != tag) {
                return Bytes{m_partialOutTag ? kTransferNotInProgress : kFailed,
                             m_partialOutTag.value_or(tag)};
            }
            m_instrument.onBulkOutAborted(m_outPayloadSoFar);
            m_abortedOutBytes = m_outPayloadSoFar;
            m_partialOutTag.reset();
            m_parserCleared = true;
            return Bytes{kSuccess, tag};
        }
        case kCheckAbortBulkOutStatus: {
            Bytes status{kSuccess, 0, 0, 0};
            for (std::size_t i = 0; i < 4; ++i) {
                status.push_back(static_cast<std::uint8_t>(m_abortedOutBytes >> (8 * i)));
            }
            return status;
        }
        case kInitiateClear:
            m_bulkOutBudget.reset();
            cancelBulkIn();
            m_instrument.clear();
            noteServiceRequest();
            m_parserCleared = true;
            m_clearing = true;
            m_clearChecksLeft = std::exchange(m_pendingClearChecks, 0);
            return Bytes{kSuccess};
        case kCheckClearStatus:
            if (m_clearing) {
                settle(lock);
                if (!clearDone()) {
                    m_clearChecksLeft = std::max(0, m_clearChecksLeft - 1);
                    return Bytes{kPending, 0}; // bulk-IN is emptied here, not by the host
                }
                m_clearing = false;
            }
            return Bytes{kSuccess, 0};
        case kGetCapabilities: {
            Bytes capabilities(0x18, 0);
            capabilities[0] = kSuccess;
            capabilities[3] = 0x01;  // bcdUSBTMC 1.00
            capabilities[13] = 0x01; // bcdUSB488 1.00
            if (m_usb488) {
                capabilities[14] = kUsb488InterfaceCapabilities;
                capabilities[15] = kUsb488DeviceCapabilities;
            }
            return capabilities;
        }
        case kReadStatusByte: {
            // bTag 2 to 127; with interrupt-IN the byte goes there, with bit 7 on the tag.
            const auto statusTag = static_cast<std::uint8_t>(setup.wValue & 0x7F);
            const std::uint8_t statusByte = m_instrument.serialPoll();
            if (m_usb488) {
                m_notifications.push_back(
                    {static_cast<std::uint8_t>(0x80 | statusTag), statusByte});
                m_changed.notify_all();
                return Bytes{kSuccess, statusTag, 0};
            }
            return Bytes{kSuccess, statusTag, statusByte};
        }
        case kRenControl:
        case kGoToLocal:
        case kLocalLockout:
            if (!m_usb488) {
                return std::nullopt; // not among its capabilities: a STALL
            }
            m_instrument.onRemoteRequest(setup.bRequest, setup.wValue);
            return Bytes{kSuccess};
        default:
            return std::nullopt;
        }
    }

    void controlLoop()
    {
        std::array<usb_functionfs_event, 4> events{};
        int lastError = 0;
        for (;;) {
            // Waits in poll, not in read: a read of ep0 waiting for an event holds FunctionFS's
            // lock, which unbinding the gadget from its UDC needs (on some kernels for good).
            pollfd ep0{m_ep0, POLLIN, 0};
            if (poll(&ep0, 1, -1) < 0) {
                if (errno != EINTR) {
                    pauseAfterError("poll ep0", lastError);
                }
                continue;
            }
            const ssize_t received = read(m_ep0, events.data(), sizeof events);
            if (received < 0) {
                // EIDRM: the host gave up on a request before it was answered.
                if (errno != EINTR && errno != EIDRM) {
                    pauseAfterError("read ep0", lastError);
                }
                continue;
            }
            lastError = 0;
            const auto count = static_cast<std::size_t>(received) / sizeof(usb_functionfs_event);
            for (std::size_t i = 0; i < count; ++i) {
                if (events[i].type == FUNCTIONFS_SETUP) {
                    handleSetup(events[i].u.setup);
                } else if (meansNewHost(events[i].type)) {
                    reset();
                }
            }
        }
    }

    // FunctionFS keeps only the last few events a reader has not taken: a DISABLE read too late
    // is dropped (SUSPEND, UNBIND, BIND, ENABLE seen after a replug), so every event that
    // means another host, or the same one starting afresh, resets the device.
    static bool meansNewHost(int type)
    {
        return type == FUNCTIONFS_DISABLE || type == FUNCTIONFS_ENABLE ||
               type == FUNCTIONFS_UNBIND || type == FUNCTIONFS_BIND;
    }

    // A bus reset or a disconnect: what was under way is gone, as on a real device.
    void reset()
    {
        const std::scoped_lock lock(m_mutex);
        m_bulkOutBudget.reset();
        cancelBulkIn();
        m_instrument.clear();
        // What the interrupt endpoint had not sent was for the host that went.
        m_notifications.clear();
        noteServiceRequest();
        m_parserCleared = true;
        m_clearing = false;
        m_clearChecksLeft = 0;
    }

    // FunctionFS takes any read of ep0 while a request waits for its answer as a STALL of it,
    // so a request is left unanswered by not touching ep0 at all until the host has moved on:
    // until its next bulk-OUT transfer, or a while. Only then is the abandoned request stalled.
    bool leaveUnanswered(const usb_ctrlrequest& setup)
    {
        std::unique_lock lock(m_mutex);
        if ((setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS &&
            std::chrono::steady_clock::now() < m_frozenUntil) {
            m_changed.wait_until(lock, m_frozenUntil, [] { return false; });
            return true;
        }
        if ((setup.bRequestType & USB_TYPE_MASK) != USB_TYPE_CLASS ||
            m_unansweredClassRequests == 0) {
            return false;
        }
        --m_unansweredClassRequests;
        const std::uint64_t transfers = m_bulkOutTransfers;
        m_changed.wait_for(lock, kLongestSilence, [&] { return m_bulkOutTransfers != transfers; });
        return true;
    }

    void stall(const usb_ctrlrequest& setup)
    {
        // Reading on ep0 in an IN stage (writing in an OUT one) stalls the request.
        std::array<std::uint8_t, 64> ignored{};
        if ((setup.bRequestType & USB_DIR_IN) != 0) {
            [[maybe_unused]] const ssize_t stalled = read(m_ep0, ignored.data(), 0);
        } else {
            [[maybe_unused]] const ssize_t stalled = write(m_ep0, ignored.data(), 0);
        }
    }

    // The host sends a clear only once its last bulk-OUT transfer is done, so that transfer is
    // the device's already, though the thread reading bulk-OUT may not have run to take it in
    // (two busy cores). Waits until that thread sleeps in its read again, as a device takes
    // its input in the order it came.
    void letBulkOutCatchUp()
    {
        const auto until = std::chrono::steady_clock::now() + kCatchUpTime;
        for (;;) {
            std::ifstream wchan(m_bulkOutTask + "/wchan");
            std::string waitingIn;
            wchan >> waitingIn;
            if (waitingIn == "ffs_epfile_io" || std::chrono::steady_clock::now() >= until) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
    }

    void handleSetup(const usb_ctrlrequest& setup)
    {
        if (leaveUnanswered(setup)) {
            stall(setup); // long given up by the host
            return;
        }
        const bool toHost = (setup.bRequestType & USB_DIR_IN) != 0;
        const bool classRequest = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
        if (classRequest && setup.bRequest == kInitiateClear) {
            letBulkOutCatchUp();
        }
        const std::optional<Bytes> reply =
            toHost && classRequest ? classReply(setup) : std::nullopt;
        if (!reply) {
            stall(setup);
            return;
        }
        const std::size_t size = std::min<std::size_t>(reply->size(), setup.wLength);
        writeAll(m_ep0, reply->data(), size);
    }

    std::string m_root;
    bool m_usb488;
    EndpointFiles m_files;
    int m_ep0 = -1;
    int m_interruptIn = -1;
    int m_bulkOut = -1;
    int m_bulkIn = -1;
    pthread_t m_writerThread{};
    std::string m_bulkOutTask; // the bulk-OUT thread's folder in /proc

    std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    EmulatedInstrument m_instrument;
    std::optional<BulkOutParser::Request> m_request; // received, waiting for output
    std::optional<std::uint8_t> m_transferTag;       // the bulk-IN transfer in progress
    std::size_t m_sentInTransfer = 0;
    std::deque<Write> m_writes;
    std::deque<std::array<std::uint8_t, 2>> m_notifications; // for interrupt-IN
    bool m_writing = false;
    std::uint64_t m_generation = 0; // counts cancellations; a write of an older one is stale
    std::uint64_t m_writingGeneration = 0;
    bool m_parserCleared = false;
    bool m_clearing = false;
    int m_clearChecksLeft = 0;
    int m_pendingClearChecks = 0;
    int m_unansweredClassRequests = 0;
    std::uint64_t m_bulkOutTransfers = 0;
    bool m_stallNextRequest = false;
    std::chrono::milliseconds m_answerDelay{0};
    std::optional<std::size_t> m_bulkOutBudget;  // bytes bulk-OUT takes before it stops
    std::optional<std::uint8_t> m_partialOutTag; // a bulk-OUT transfer begun, not ended
    std::size_t m_outPayloadSoFar = 0;
    std::size_t m_abortedOutBytes = 0;
    std::chrono::steady_clock::time_point m_frozenUntil{};
};

} // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc > 2 ? argv[2] : "";
    if ((argc != 3 && argc != 4) || (kind != "usb488" && kind != "plain")) {
        std::fprintf(stderr, "usage: %s <functionfs mount> usb488|plain [serial]\n", argv[0]);
        return 2;
    }
    Gadget gadget(argv[1], kind == "usb488", argc == 4 ? argv[3] : "");
    if (!gadget.start()) {
        return 1;
    }
    gadget.run();
    return 1;
}
