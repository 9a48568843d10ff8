// The emulated USB-serial adapter: a CDC abstract control model device over GadgetFS, with the
// emulated instrument behind its data pipes (one message per line feed, as on any byte stream).
// It records the line settings the host's tty driver sends on ep0 and reports modem lines on
// its notification endpoint when told to (acm_line_state.h). GadgetFS binds it to the first
// free UDC. SIGUSR2 pulls the cable (the adapter leaves the bus, as GadgetFS does when its
// file closes), and the next SIGUSR2 plugs it in again.
// Usage: acm_gadget <gadgetfs mount> <serial>
#include "acm_descriptors.h"
#include "acm_line_state.h"
#include "acm_messages.h"
#include "emulated_instrument.h"

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace {

// PSTN 1.2, tables 13 and 30.
constexpr std::uint8_t kSetLineCoding = 0x20;
constexpr std::uint8_t kGetLineCoding = 0x21;
constexpr std::uint8_t kSetControlLineState = 0x22;
constexpr std::uint8_t kSendBreak = 0x23;
constexpr std::uint8_t kSerialStateNotification = 0x20;
constexpr std::size_t kLineCodingSize = 7;

// The most one bulk-IN write hands GadgetFS: a long answer goes out as it is made.
constexpr std::size_t kLargestWrite = 16 * 1024;
// After an error other than an interrupted call: try again, without spinning.
constexpr auto kErrorPause = std::chrono::milliseconds{10};

// Ends an endpoint's blocking read or write with EINTR (GadgetFS then takes its request back),
// so that a new configuration's endpoints replace the old ones.
constexpr int kStopSignal = SIGUSR1;
void onStopSignal(int) {}
constexpr int kCableSignal = SIGUSR2;

// Text the adapter answers itself, or the instrument's answer to one message, taken from the
// instrument as it goes out.
struct AdapterAnswer {
    std::string text;
};
struct InstrumentAnswer {};
using Output = std::variant<AdapterAnswer, InstrumentAnswer>;

bool writeAll(int fd, const void* data, std::size_t size)
{
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// GadgetFS's file for the UDC: the one whose name is not an endpoint's.
std::string controllerFile(const std::string& mount)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(mount, error)) {
        if (!entry.path().filename().string().starts_with("ep")) {
            return entry.path();
        }
    }
    return {};
}

class AcmGadget {
  public:
    AcmGadget(std::string mount, std::string serial)
        : m_mount(std::move(mount)), m_serial(std::move(serial)),
          m_instrument(guestIdentity(m_serial))
    {
    }

    bool start()
    {
        struct sigaction action {};
        action.sa_handler = onStopSignal; // no SA_RESTART: the endpoint's call must end
        sigemptyset(&action.sa_mask);
        if (sigaction(kStopSignal, &action, nullptr) != 0) {
            return fail("sigaction");
        }
        // The cable's signal is read from a descriptor beside ep0, by this thread alone; the
        // threads started later inherit the mask.
        sigset_t cable;
        sigemptyset(&cable);
        sigaddset(&cable, kCableSignal);
        if (pthread_sigmask(SIG_BLOCK, &cable, nullptr) != 0) {
            return fail("sigmask");
        }
        m_cable = signalfd(-1, &cable, SFD_CLOEXEC);
        return m_cable >= 0 ? plugIn() : fail("signalfd");
    }

    // The control endpoint and the cable, on this thread; the data and notifications on
    // threads of their own while the host has the configuration set.
    void run()
    {
        std::array<usb_gadgetfs_event, 5> events{};
        int lastError = 0;
        for (;;) {
            std::array<pollfd, 2> ready{pollfd{m_cable, POLLIN, 0}, pollfd{m_ep0, POLLIN, 0}};
            if (poll(ready.data(), m_ep0 >= 0 ? 2 : 1, -1) < 0) {
                if (errno != EINTR) {
                    pauseAfterError("poll ep0", lastError);
                }
                continue;
            }
            if ((ready[0].revents & POLLIN) != 0) {
                signalfd_siginfo signal{};
                if (read(m_cable, &signal, sizeof signal) == sizeof signal) {
                    m_ep0 >= 0 ? pullOut() : static_cast<void>(plugIn());
                }
                continue;
            }
            setControlBusy(true);
            const ssize_t received = read(m_ep0, events.data(), sizeof events);
            if (received < 0) {
                if (errno != EINTR && errno != EAGAIN) {
                    pauseAfterError("read ep0", lastError);
                }
                setControlBusy(false);
                continue;
            }
            lastError = 0;
            const auto count = static_cast<std::size_t>(received) / sizeof(usb_gadgetfs_event);
            for (std::size_t i = 0; i < count; ++i) {
                if (events[i].type == GADGETFS_SETUP) {
                    handleSetup(events[i].u.setup);
                } else if (events[i].type == GADGETFS_DISCONNECT ||
                           events[i].type == GADGETFS_CONNECT) {
                    if (events[i].type == GADGETFS_CONNECT) {
                        m_speed = events[i].u.speed;
                    }
                    stopIo();
                    reset();
                }
            }
            setControlBusy(false);
        }
    }

  private:
    bool fail(const char* what)
    {
        std::fprintf(stderr, "acm_gadget: %s: %s\n", what, std::strerror(errno));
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

    // Writing the descriptors to GadgetFS's file for the UDC binds the adapter to it.
    bool plugIn()
    {
        const std::string controller = controllerFile(m_mount);
        m_ep0 = open(controller.c_str(), O_RDWR | O_CLOEXEC);
        if (m_ep0 < 0) {
            return fail("open the UDC's file");
        }
        const DescriptorBytes configuration = acmDeviceConfiguration();
        if (!writeAll(m_ep0, configuration.data(), configuration.size())) {
            return fail("write descriptors");
        }
        std::printf("acm_gadget: descriptors written to %s\n", controller.c_str());
        std::fflush(stdout);
        return true;
    }

    void pullOut()
    {
        stopIo();
        reset();
        close(m_ep0);
        m_ep0 = -1;
    }

    bool stopping() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_stopping;
    }

    // Each endpoint is configured by writing its descriptors to its file, once the host has
    // set the configuration (GadgetFS enables it at the speed the host runs).
    int openEndpoint(const AcmEndpoint& endpoint)
    {
        const std::string path = m_mount + "/" + endpoint.file;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || !writeAll(fd, endpoint.descriptors.data(), endpoint.descriptors.size())) {
            fail(endpoint.file);
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        return fd;
    }

    void startIo(int speed)
    {
        m_packetSize = speed == USB_SPEED_HIGH ? 512 : 64;
        m_notifications = openEndpoint(notificationEndpoint());
        m_bulkOut = openEndpoint(bulkOutEndpoint());
        m_bulkIn = openEndpoint(bulkInEndpoint());
        {
            const std::scoped_lock lock(m_mutex);
            m_stopping = false;
        }
        m_threads.emplace_back([this] { bulkOutLoop(); });
        m_threads.emplace_back([this] { writerLoop(); });
        m_threads.emplace_back([this] { notifierLoop(); });
    }

    // Ends the endpoints' threads (a signal ends a call under way) and closes their files.
    void stopIo()
    {
        {
            const std::scoped_lock lock(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
        }
        for (std::thread& thread : m_threads) {
            const pthread_t handle = thread.native_handle();
            std::atomic<bool> joined = false;
            std::thread kicker([&] {
                while (!joined) {
                    pthread_kill(handle, kStopSignal); // again, if it entered a call after one
                    std::this_thread::sleep_for(std::chrono::milliseconds{1});
                }
            });
            thread.join();
            joined = true;
            kicker.join();
        }
        m_threads.clear();
        for (int* fd : {&m_notifications, &m_bulkOut, &m_bulkIn}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

    // One packet per read: the host's driver ends a write that fills its last packet with no
    // zero-length packet, so a longer read could wait for data that is not coming.
    void bulkOutLoop()
    {
        std::vector<std::uint8_t> packet(m_packetSize);
        MessageSplitter splitter;
        int lastError = 0;
        while (!stopping()) {
            const ssize_t received = read(m_bulkOut, packet.data(), packet.size());
            if (received < 0) {
                if (errno != EINTR && errno != ESHUTDOWN) {
                    pauseAfterError("read bulk-OUT", lastError);
                }
                continue;
            }
            lastError = 0;
            const std::string_view bytes(reinterpret_cast<const char*>(packet.data()),
                                         static_cast<std::size_t>(received));
            std::unique_lock lock(m_mutex);
            for (const std::string& message : splitter.feed(bytes)) {
                onMessage(lock, message);
            }
        }
    }

    // A control request the host has already seen answered: its event is in hand or waiting.
    bool controlPending() const
    {
        pollfd ep0{m_ep0, POLLIN, 0};
        return m_controlBusy || (poll(&ep0, 1, 0) > 0 && (ep0.revents & POLLIN) != 0);
    }

    void onMessage(std::unique_lock<std::mutex>& lock, const std::string& message)
    {
        if (const std::optional<ModemLines> lines = LineState::modemCommand(message)) {
            m_serialStates.push_back(lines->serialState());
            m_changed.notify_all();
            return;
        }
        if (LineState::isQuery(message)) {
            // What the host set before it asked is recorded before the answer.
            while (controlPending()) {
                m_changed.wait_for(lock, std::chrono::milliseconds{1});
            }
            m_output.push_back(AdapterAnswer{*m_lineState.answer(message) + "\n"});
            m_changed.notify_all();
            return;
        }
        if (message == "*TRG") {
            m_instrument.onTrigger(); // the IEEE 488.2 trigger a byte stream carries
            return;
        }
        m_instrument.onMessage(message);
        if (const DeviceFaults faults = m_instrument.takeFaults(); faults.answerDelayMs) {
            m_answerDelay = std::chrono::milliseconds{*faults.answerDelayMs};
        }
        if (m_instrument.hasOutput()) {
            m_output.push_back(InstrumentAnswer{});
            m_changed.notify_all();
        }
    }

    // The next bytes for bulk-IN, and whether they end what is queued.
    struct Piece {
        std::string bytes;
        bool last = false;
    };

    Piece takePiece()
    {
        Output& front = m_output.front();
        Piece piece;
        if (auto* text = std::get_if<AdapterAnswer>(&front)) {
            piece.bytes = std::move(text->text);
            m_output.pop_front();
        } else {
            EmulatedInstrument::StreamPiece taken = m_instrument.takeBytes(kLargestWrite);
            piece.bytes = std::move(taken.bytes);
            if (taken.endOfMessage || piece.bytes.empty()) {
                m_output.pop_front();
            }
        }
        piece.last = m_output.empty();
        return piece;
    }

    bool writeBulkIn(const Piece& piece)
    {
        // The host's reads are longer than one packet: the last write ends on a short packet,
        // so a piece that would fill its last packet goes out as two writes.
        const bool split = piece.last && piece.bytes.size() % m_packetSize == 0;
        const std::size_t first = piece.bytes.size() - (split ? 1 : 0);
        return writeAll(m_bulkIn, piece.bytes.data(), first) &&
               (!split || writeAll(m_bulkIn, piece.bytes.data() + first, 1));
    }

    void writerLoop()
    {
        std::unique_lock lock(m_mutex);
        int lastError = 0;
        bool answerBegun = false;
        while (!m_stopping) {
            m_changed.wait(lock, [this] { return m_stopping || !m_output.empty(); });
            if (m_stopping) {
                break;
            }
            if (!answerBegun && m_answerDelay.count() > 0) {
                m_changed.wait_for(lock, m_answerDelay, [this] { return m_stopping; });
                if (m_stopping || m_output.empty()) {
                    continue;
                }
            }
            const Piece piece = takePiece();
            answerBegun = !piece.last;
            if (piece.bytes.empty()) {
                continue;
            }
            lock.unlock();
            if (!writeBulkIn(piece) && errno != ESHUTDOWN && errno != EINTR) {
                pauseAfterError("write bulk-IN", lastError);
            }
            lock.lock();
        }
    }

    // SERIAL_STATE notifications, apart from ep0 and the data: the host reads the notification
    // endpoint only while its tty is open.
    void notifierLoop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            m_changed.wait(lock, [this] { return m_stopping || !m_serialStates.empty(); });
            if (m_stopping) {
                break;
            }
            const std::uint16_t state = m_serialStates.front();
            m_serialStates.pop_front();
            lock.unlock();
            const std::array<std::uint8_t, 10> notification{USB_DIR_IN | USB_TYPE_CLASS |
                                                                USB_RECIP_INTERFACE,
                                                            kSerialStateNotification,
                                                            0,
                                                            0,
                                                            kCommunicationsInterface,
                                                            0,
                                                            2,
                                                            0,
                                                            static_cast<std::uint8_t>(state & 0xFF),
                                                            static_cast<std::uint8_t>(state >> 8)};
            if (!writeAll(m_notifications, notification.data(), notification.size()) &&
                errno != EINTR && errno != ESHUTDOWN) {
                fail("write notification");
            }
            lock.lock();
        }
    }

    void setControlBusy(bool busy)
    {
        const std::scoped_lock lock(m_mutex);
        m_controlBusy = busy;
        m_changed.notify_all();
    }

    // An unplug: the line settings, the unsent answers and the unsent notifications are gone.
    void reset()
    {
        const std::scoped_lock lock(m_mutex);
        m_lineState.reset();
        m_instrument.clear();
        m_output.clear();
        m_serialStates.clear();
        m_answerDelay = std::chrono::milliseconds{0};
        m_changed.notify_all();
    }

    // Reading on ep0 in an IN stage (writing in an OUT one) stalls the request.
    void stall(const usb_ctrlrequest& setup)
    {
        std::array<std::uint8_t, 8> ignored{};
        if ((setup.bRequestType & USB_DIR_IN) != 0) {
            [[maybe_unused]] const ssize_t stalled = read(m_ep0, ignored.data(), 0);
        } else {
            [[maybe_unused]] const ssize_t stalled = write(m_ep0, ignored.data(), 0);
        }
    }

    // An OUT request's data stage, or with wLength 0 its acknowledgement.
    std::optional<std::vector<std::uint8_t>> receive(const usb_ctrlrequest& setup)
    {
        std::vector<std::uint8_t> data(setup.wLength);
        const ssize_t received = read(m_ep0, data.data(), data.size());
        if (received < 0) {
            return std::nullopt;
        }
        data.resize(static_cast<std::size_t>(received));
        return data;
    }

    void reply(const usb_ctrlrequest& setup, const DescriptorBytes& bytes)
    {
        writeAll(m_ep0, bytes.data(), std::min<std::size_t>(bytes.size(), setup.wLength));
    }

    // GadgetFS answers the device and configuration descriptors itself and hands the rest of
    // the standard requests here.
    void handleStandard(const usb_ctrlrequest& setup)
    {
        switch (setup.bRequest) {
        case USB_REQ_GET_DESCRIPTOR:
            if ((setup.wValue >> 8) == USB_DT_STRING) {
                if (const auto string =
                        acmString(static_cast<std::uint8_t>(setup.wValue & 0xFF), m_serial)) {
                    reply(setup, *string);
                    return;
                }
            }
            break;
        case USB_REQ_SET_CONFIGURATION:
            stopIo();
            reset();
            if (setup.wValue == kConfigurationValue) {
                startIo(m_speed);
            }
            receive(setup);
            return;
        case USB_REQ_SET_INTERFACE:
            if (setup.wValue == 0) {
                receive(setup); // each interface has its one setting
                return;
            }
            break;
        case USB_REQ_GET_INTERFACE:
            reply(setup, {0});
            return;
        default:
            break;
        }
        stall(setup);
    }

    void handleSetup(const usb_ctrlrequest& setup)
    {
        if ((setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
            handleStandard(setup);
            return;
        }
        const bool toHost = (setup.bRequestType & USB_DIR_IN) != 0;
        const bool classRequest = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
        const bool toInterface = (setup.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE;
        if (!classRequest || !toInterface || setup.wIndex != kCommunicationsInterface) {
            stall(setup);
            return;
        }
        if (toHost) {
            if (setup.bRequest != kGetLineCoding) {
                stall(setup);
                return;
            }
            DescriptorBytes coding;
            {
                const std::scoped_lock lock(m_mutex);
                coding = m_lineState.lineCoding().toBytes();
            }
            reply(setup, coding);
            return;
        }
        const auto now = LineState::Clock::now();
        switch (setup.bRequest) {
        case kSetLineCoding: {
            if (setup.wLength != kLineCodingSize) {
                stall(setup);
                return;
            }
            const std::optional<std::vector<std::uint8_t>> data = receive(setup);
            if (const std::optional<LineCoding> coding =
                    data ? LineCoding::fromBytes(*data) : std::nullopt) {
                const std::scoped_lock lock(m_mutex);
                m_lineState.setLineCoding(*coding);
            }
            return;
        }
        case kSetControlLineState:
        case kSendBreak:
            if (setup.wLength != 0) {
                stall(setup);
                return;
            }
            if (receive(setup)) {
                const std::scoped_lock lock(m_mutex);
                if (setup.bRequest == kSetControlLineState) {
                    m_lineState.setControlLines(setup.wValue);
                } else {
                    m_lineState.sendBreak(setup.wValue, now);
                }
            }
            return;
        default:
            stall(setup);
        }
    }

    std::string m_mount;
    std::string m_serial;
    int m_ep0 = -1;
    int m_cable = -1; // the cable's signal
    int m_speed = USB_SPEED_HIGH;
    std::size_t m_packetSize = 512;
    int m_notifications = -1;
    int m_bulkOut = -1;
    int m_bulkIn = -1;
    std::vector<std::thread> m_threads; // the endpoints' while configured

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    EmulatedInstrument m_instrument;
    LineState m_lineState;
    std::deque<Output> m_output;              // for bulk-IN, in order
    std::deque<std::uint16_t> m_serialStates; // for the notification endpoint
    bool m_stopping = false;                  // the endpoints' threads are to end
    bool m_controlBusy = false;               // ep0 has an event in hand
    std::chrono::milliseconds m_answerDelay{0};
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <gadgetfs mount> <serial>\n", argv[0]);
        return 2;
    }
    AcmGadget gadget(argv[1], argv[2]);
    if (!gadget.start()) {
        return 1;
    }
    gadget.run();
    return 1;
}
