// An instrument behind the two roads' bus calls, for unit tests of their error handling: the
// guest's emulated instrument (its answers and its bulk-OUT parsing, written apart from the
// host's framing), the class requests a plain device answers, and the failures a real bus
// gives, each made to happen on the Nth call of its kind.
#pragma once

#include "emulated_instrument.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>

// What one call on the bus may be made to do instead of its work.
enum class Fault {
    Timeout,       // nothing happens until the call's time-out
    Stall,         // the endpoint halts
    Protocol,      // an I/O error of the bus (EPROTO, LIBUSB_ERROR_IO) with the device present
    Unplugged,     // the device goes away: this call fails as the port goes, later ones too
    ShortTransfer, // half the bytes move, then the call ends as if complete
    Hang,          // no answer for half a second, then a time-out: longer than any call here takes
    Silent,        // no answer at all: the call waits out its time-out, or its interrupt
    TakenLate,     // bulk-OUT: the bus takes it whole, the device acts on it only after its
                   // next control request, as a firmware that reads its endpoints lazily does
    TakenUnsaid    // bulk-OUT: the device acts on it at once, but the call is never told and
                   // waits as a silent one does, as a cancel that came after the bytes moved
};

enum class Call { BulkOut, BulkIn, Control };

// How a call fared, for the adapter to say in its road's words.
struct Outcome {
    std::optional<Fault> fault;
    std::size_t transferred = 0;
    bool overflow = false;
};

class FakeDevice {
  public:
    explicit FakeDevice(std::uint8_t usb488Capabilities = 0);

    // The nth call of this kind from now (1: the next one) fails so.
    void failCall(Call call, Fault fault, int nth = 1);

    Outcome bulkOut(std::span<const std::uint8_t> transfer);
    // One bulk-IN transfer into a buffer of this size; `chunk` is the most one read takes of a
    // longer transfer (a driver's buffer), which then goes on with the next read.
    Outcome bulkIn(std::span<std::uint8_t> buffer, std::size_t chunk = SIZE_MAX);
    // A class or standard request, device to host: the bytes answered, or a STALL. A road that
    // keeps to the caller's time-out gives it; the kernel driver's own is longer than a Hang.
    Outcome control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                    std::span<std::uint8_t> answer,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Until a call has met a planned Silent: the caller's wait has begun, or is about to.
    void awaitSilentCall();

    bool unplugged() const;
    std::uint8_t capabilities() const { return m_capabilities; }
    int triggers() const;
    std::size_t packetSize() const { return 64; }

  private:
    std::optional<Fault> takeFault(Call call);
    void onRequest(const BulkOutParser::Request& request);
    void actOn(const Bytes& transfer);

    mutable std::mutex m_mutex; // the node road makes control calls from a thread of its own
    EmulatedInstrument m_instrument;
    BulkOutParser m_parser;
    struct InTransfer {
        Bytes bytes;
        bool stall = false; // the endpoint halts here instead
    };
    std::deque<InTransfer> m_in; // bulk-IN transfers the device has ready
    std::optional<BulkOutParser::Request> m_request;
    std::optional<Bytes> m_takenLate; // a bulk-OUT transfer the device has yet to act on
    std::map<Call, std::deque<std::optional<Fault>>> m_faults;
    std::condition_variable m_silenced;
    bool m_silentCall = false;
    std::uint8_t m_capabilities;
    bool m_unplugged = false;
    bool m_stallNextRequest = false;
    int m_triggers = 0;
};

// The road under test's bus calls are this device's until the scope ends.
class LibusbRoadScope {
  public:
    explicit LibusbRoadScope(FakeDevice& device);
    ~LibusbRoadScope();
    LibusbRoadScope(const LibusbRoadScope&) = delete;
    LibusbRoadScope& operator=(const LibusbRoadScope&) = delete;
};

// `asyncReads` false: a driver without the asynchronous API, whose reads block.
class NodeRoadScope {
  public:
    explicit NodeRoadScope(FakeDevice& device, bool asyncReads = true);
    ~NodeRoadScope();
    NodeRoadScope(const NodeRoadScope&) = delete;
    NodeRoadScope& operator=(const NodeRoadScope&) = delete;
};
