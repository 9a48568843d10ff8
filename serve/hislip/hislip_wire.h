// One of a client's two connections, as the server reads and writes it: whole messages (the
// header codec is the client's), every wait bounded by the client's time-out once a message
// has begun, and sends from several threads kept whole by one lock.
#pragma once

#include "hislip_header.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace serve::hislip {

using tcpip::hislip::Header;
using tcpip::hislip::MessageType;
using Clock = std::chrono::steady_clock;

enum class Received {
    Message,   // a header (its payload still to be read)
    Closed,    // the client went, or the wire was shut
    Idle,      // nothing began before the idle limit
    TimedOut,  // a message began and stalled
    Malformed, // the bytes are no HiSLIP header
};

class Wire {
  public:
    Wire(int descriptor, std::chrono::milliseconds clientTimeout);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // The next header; the wait for its first byte ends at `idleUntil` when one is given.
    Received readHeader(Header& header, std::optional<Clock::time_point> idleUntil = {});
    // The payload of the header just read, or its bytes thrown away as they come.
    bool readPayload(std::string& payload, std::uint64_t length);
    bool discardPayload(std::uint64_t length);
    // Bytes of a next message are waiting.
    bool readable() const;
    // Bytes read from the socket and not yet taken (the reading thread's own question).
    bool buffered() const { return m_begin != m_end; }
    // Waits until bytes come (or the peer goes), leaving them in the kernel; false when
    // `until` passed first.
    bool awaitBytes(std::optional<Clock::time_point> until) const;
    // Bytes the socket holds that no read has taken yet (any thread may ask).
    bool bytesWaiting() const;

    // False once the client has not taken the message within its time-out (the wire is then
    // shut) or is gone.
    bool send(MessageType type, std::uint8_t control, std::uint32_t parameter,
              std::string_view payload = {});
    // A send found the client not reading, and the wire was shut for it.
    bool stalled() const { return m_stalled; }
    // Wakes every thread waiting on this wire; later reads and sends fail.
    void shut();

  private:
    enum class Filled { Some, Closed, TimedOut };
    // More bytes into the buffer; with a deadline, waiting no longer than it.
    Filled fill(std::optional<Clock::time_point> deadline);
    bool receiveAll(char* into, std::size_t size, Clock::time_point deadline);
    bool wait(short events, std::optional<Clock::time_point> deadline) const;

    int m_descriptor;
    std::chrono::milliseconds m_timeout;
    Clock::time_point m_messageDeadline{};
    // What one receive brought beyond the message being read: often the next message whole.
    std::array<char, 16 * 1024> m_buffer{};
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::mutex m_sending;
    // A client that did not take what was sent is reset at the close, not left holding the
    // kernel's buffers with data it will never read.
    std::atomic<bool> m_stalled{false};
};

} // namespace serve::hislip
