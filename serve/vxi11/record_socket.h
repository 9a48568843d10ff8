// RPC record marking on one accepted TCP connection, server side. A record's declared length
// (every fragment's, summed) is checked against a limit before its bytes are kept; once a record
// has begun it must be whole within the client time-out, and a reply must be taken by the
// client within it too. Between records a client may sit idle as long as it likes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace serve::vxi11srv {

enum class RecordRead {
    Complete,
    Closed,   // the client closed (or reset) the connection, or shutdown() was called
    TooLong,  // it declared more than the limit (or more fragments than any client sends)
    TimedOut, // begun and not finished within the client time-out
};

class RecordSocket {
  public:
    RecordSocket(int descriptor, std::chrono::milliseconds clientTimeout)
        : m_fd(descriptor), m_timeout(clientTimeout)
    {
    }
    ~RecordSocket();
    RecordSocket(const RecordSocket&) = delete;
    RecordSocket& operator=(const RecordSocket&) = delete;

    RecordRead read(std::string& record, std::uint64_t limit);
    // `record` starts with four bytes for the mark, which this fills in (fragments of at most
    // 2^31-1 bytes for a longer one); false when the client did not take it in time or is gone.
    bool write(std::string& record);

    // From any thread: every wait of this connection ends, and the client sees the close.
    void shutdown();
    // True when the client has closed its side or reset the connection (looked at, not
    // waited for).
    bool peerGone() const;
    int descriptor() const { return m_fd; }

  private:
    enum class Wait { Ready, TimedOut, Closed };
    // Exactly `length` bytes; before `started`, the first wait has no end.
    Wait receive(char* into, std::size_t length, bool& started,
                 std::chrono::steady_clock::time_point& deadline);
    bool sendAll(const char* bytes, std::size_t length,
                 std::chrono::steady_clock::time_point deadline);

    int m_fd;
    std::chrono::milliseconds m_timeout;
};

} // namespace serve::vxi11srv
