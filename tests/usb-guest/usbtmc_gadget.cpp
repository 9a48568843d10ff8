// The emulated USB instrument: a USBTMC (USB488) interface over FunctionFS, answering the host
// on its bulk pipes and its class requests on ep0. Usage: usbtmc_gadget <functionfs mount>
#include "guest_instrument.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// USBTMC class requests and their status values.
constexpr std::uint8_t kInitiateAbortBulkOut = 1;
constexpr std::uint8_t kCheckAbortBulkOutStatus = 2;
constexpr std::uint8_t kInitiateAbortBulkIn = 3;
constexpr std::uint8_t kCheckAbortBulkInStatus = 4;
constexpr std::uint8_t kInitiateClear = 5;
constexpr std::uint8_t kCheckClearStatus = 6;
constexpr std::uint8_t kGetCapabilities = 7;
constexpr std::uint8_t kSuccess = 0x01;
constexpr std::uint8_t kFailed = 0x80;

struct Endpoints {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio interruptIn; // first, so no host may assume bulk is ep1
    usb_endpoint_descriptor_no_audio bulkOut;
    usb_endpoint_descriptor_no_audio bulkIn;
} __attribute__((packed));

struct Descriptors {
    usb_functionfs_descs_head_v2 head;
    __le32 fsCount;
    __le32 hsCount;
    Endpoints fs;
    Endpoints hs;
} __attribute__((packed));

Endpoints endpoints(std::uint16_t bulkPacket, std::uint8_t interval)
{
    const auto endpoint = [](std::uint8_t address, std::uint8_t type, std::uint16_t packet,
                             std::uint8_t every) {
        return usb_endpoint_descriptor_no_audio{
            USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, type, packet, every};
    };
    return Endpoints{
        {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 3, 0xFE, 0x03, 0x01, 1},
        endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 2, interval),
        endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, bulkPacket, 0),
        endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, bulkPacket, 0),
    };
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

class Gadget {
  public:
    explicit Gadget(std::string root) : m_root(std::move(root)) {}

    bool start()
    {
        m_ep0 = open((m_root + "/ep0").c_str(), O_RDWR);
        if (m_ep0 < 0) {
            return fail("open ep0");
        }
        Descriptors descriptors{};
        descriptors.head = {FUNCTIONFS_DESCRIPTORS_MAGIC_V2, sizeof(Descriptors),
                            FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC};
        descriptors.fsCount = 4;
        descriptors.hsCount = 4;
        descriptors.fs = endpoints(64, 1);
        descriptors.hs = endpoints(512, 4);
        const Strings strings{{FUNCTIONFS_STRINGS_MAGIC, sizeof(Strings), 1, 1}, 0x0409, "USBTMC"};
        if (!writeAll(m_ep0, &descriptors, sizeof descriptors) ||
            !writeAll(m_ep0, &strings, sizeof strings)) {
            return fail("write descriptors");
        }
        // The endpoint files exist only now that ep0 has the descriptors.
        m_interruptIn = open((m_root + "/ep1").c_str(), O_RDWR);
        m_bulkOut = open((m_root + "/ep2").c_str(), O_RDWR);
        m_bulkIn = open((m_root + "/ep3").c_str(), O_RDWR);
        if (m_interruptIn < 0 || m_bulkOut < 0 || m_bulkIn < 0) {
            return fail("open endpoints");
        }
        std::puts("usbtmc_gadget: descriptors written");
        std::fflush(stdout);
        return true;
    }

    void run()
    {
        std::thread control([this] { controlLoop(); });
        bulkLoop();
        control.join();
    }

  private:
    bool fail(const char* what)
    {
        std::fprintf(stderr, "usbtmc_gadget: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    std::size_t bulkInPacketSize()
    {
        usb_endpoint_descriptor descriptor{};
        if (ioctl(m_bulkIn, FUNCTIONFS_ENDPOINT_DESC, &descriptor) < 0) {
            return 512;
        }
        return descriptor.wMaxPacketSize;
    }

    void bulkLoop()
    {
        BulkOutParser parser;
        std::array<std::uint8_t, 16384> buffer{};
        for (;;) {
            const ssize_t received = read(m_bulkOut, buffer.data(), buffer.size());
            if (received < 0) {
                if (errno == EINTR || errno == ESHUTDOWN) {
                    continue; // the host went away for a moment: a re-enumeration
                }
                fail("read bulk-OUT");
                return;
            }
            const Bytes transfer(buffer.begin(), buffer.begin() + received);
            for (const BulkOutParser::Event& event : parser.feed(transfer)) {
                std::vector<Bytes> transfers;
                {
                    const std::scoped_lock lock(m_mutex);
                    if (event.message) {
                        m_instrument.onMessage(*event.message);
                    }
                    if (event.request) {
                        m_pending = event.request;
                    }
                    // A request waits for output, as it does on a real instrument.
                    if (m_pending && m_instrument.hasOutput()) {
                        transfers = m_instrument.answer(m_pending->tag, m_pending->maxSize,
                                                        bulkInPacketSize());
                        m_pending.reset();
                    }
                }
                for (const Bytes& out : transfers) {
                    writeAll(m_bulkIn, out.data(), out.size());
                }
            }
        }
    }

    // Returns the reply to a device-to-host class request, or nothing to stall it.
    std::optional<Bytes> classReply(const usb_ctrlrequest& setup, bool& queueShortPacket)
    {
        const std::scoped_lock lock(m_mutex);
        const auto tag = static_cast<std::uint8_t>(setup.wValue & 0xFF);
        switch (setup.bRequest) {
        case kInitiateAbortBulkIn:
            if (m_pending && m_pending->tag == tag) {
                m_pending.reset();
                queueShortPacket = true; // ends the aborted transfer on the host
                return Bytes{kSuccess, tag};
            }
            return Bytes{kFailed, tag};
        case kCheckAbortBulkInStatus:
            return Bytes{kSuccess, 0, 0, 0, 0, 0, 0, 0};
        case kInitiateAbortBulkOut:
            return Bytes{kFailed, tag};
        case kCheckAbortBulkOutStatus:
            return Bytes{kSuccess, 0, 0, 0, 0, 0, 0, 0};
        case kInitiateClear:
            m_instrument.clear();
            m_pending.reset();
            return Bytes{kSuccess};
        case kCheckClearStatus:
            return Bytes{kSuccess, 0};
        case kGetCapabilities: {
            Bytes capabilities(0x18, 0);
            capabilities[0] = kSuccess;
            capabilities[3] = 0x01;  // bcdUSBTMC 1.00
            capabilities[13] = 0x01; // bcdUSB488 1.00
            return capabilities;
        }
        default:
            return std::nullopt;
        }
    }

    void controlLoop()
    {
        std::array<usb_functionfs_event, 4> events{};
        for (;;) {
            const ssize_t received = read(m_ep0, events.data(), sizeof events);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("read ep0");
                return;
            }
            const auto count = static_cast<std::size_t>(received) / sizeof(usb_functionfs_event);
            for (std::size_t i = 0; i < count; ++i) {
                if (events[i].type == FUNCTIONFS_SETUP) {
                    handleSetup(events[i].u.setup);
                }
            }
        }
    }

    void handleSetup(const usb_ctrlrequest& setup)
    {
        const bool toHost = (setup.bRequestType & USB_DIR_IN) != 0;
        const bool classRequest = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS;
        bool queueShortPacket = false;
        const std::optional<Bytes> reply =
            toHost && classRequest ? classReply(setup, queueShortPacket) : std::nullopt;
        if (!reply) {
            // Reading on ep0 in an IN stage (writing in an OUT one) stalls the request.
            std::array<std::uint8_t, 64> ignored{};
            if (toHost) {
                [[maybe_unused]] const ssize_t stalled = read(m_ep0, ignored.data(), 0);
            } else {
                [[maybe_unused]] const ssize_t stalled = write(m_ep0, ignored.data(), 0);
            }
            return;
        }
        const std::size_t size = std::min<std::size_t>(reply->size(), setup.wLength);
        writeAll(m_ep0, reply->data(), size);
        if (queueShortPacket) {
            writeAll(m_bulkIn, nullptr, 0);
        }
    }

    std::string m_root;
    int m_ep0 = -1;
    int m_interruptIn = -1;
    int m_bulkOut = -1;
    int m_bulkIn = -1;
    std::mutex m_mutex;
    GuestInstrument m_instrument;
    std::optional<BulkOutParser::Request> m_pending;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <functionfs mount>\n", argv[0]);
        return 2;
    }
    Gadget gadget(argv[1]);
    if (!gadget.start()) {
        return 1;
    }
    gadget.run();
    return 1;
}
