// One TCP connection to a LAN instrument, every wait bounded by the call's deadline and ended
// by the session's call cut: what the raw socket, VXI-11 and HiSLIP all stand on.
#pragma once

#include "call_cut.h"
#include "deadline.h"
#include "visa_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <sys/uio.h>

namespace tcpip {

using descriptor_io::CallCut;
using descriptor_io::Deadline;

class TcpStream {
  public:
    struct Connected {
        ViStatus status = VI_SUCCESS; // VI_ERROR_TMO, VI_ERROR_RSRC_NFOUND, VI_ERROR_ABORT, ...
        std::unique_ptr<TcpStream> stream;
    };
    // Resolves `host` (an IPv4 or IPv6 literal, with an IPv6 zone, or a name) and connects to
    // the first address that answers, all by `deadline`: a name that does not resolve or a
    // refused port fails at once, a silent address or resolver at the deadline (VI_ERROR_TMO),
    // a cut at once (VI_ERROR_ABORT). The connection is non-blocking, close-on-exec, with
    // TCP_NODELAY on; no call raises SIGPIPE.
    static Connected connect(const std::string& host, std::uint16_t port, const Deadline& deadline,
                             const CallCut* cut);

    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // All of `bytes`, in as few sends as the kernel takes (one, for a message that fits its
    // buffer); never raises SIGPIPE. `sent` says how much went, also on a failure.
    struct Sent {
        ViStatus status = VI_SUCCESS; // VI_ERROR_TMO, VI_ERROR_ABORT, VI_ERROR_CONN_LOST
        std::size_t count = 0;
    };
    Sent send(std::span<const char> bytes, const Deadline& deadline, const CallCut* cut);
    // `head` then `body` as one stream of bytes, gathered by the kernel (one sendmsg for a
    // message that fits its buffer), so a header never costs a send or a copy of its own;
    // `sent` counts both.
    Sent send(std::span<const char> head, std::span<const char> body, const Deadline& deadline,
              const CallCut* cut);

    // What has arrived, up to `into.size()`, waiting until at least one byte has, or the
    // deadline: VI_SUCCESS with count > 0, VI_ERROR_TMO with 0, VI_ERROR_ABORT when cut,
    // VI_ERROR_CONN_LOST when the peer closed or reset the connection. An expired deadline
    // still takes what is there already (VI_TMO_IMMEDIATE reads what has come).
    struct Received {
        ViStatus status = VI_SUCCESS;
        std::size_t count = 0;
    };
    Received receiveSome(std::span<char> into, const Deadline& deadline, const CallCut* cut);
    // The same, for bytes that are about to come (an answer, the rest of a block). After
    // receiveAnswersInTheKernel(), their first moment (kAnswerMoment) is waited in the receive
    // itself, which saves the readiness wait (a system call and a wake-up, some 5% of a
    // loopback round trip) that receiveSome makes; a cut in that moment is seen at its end.
    Received receiveAnswer(std::span<char> into, const Deadline& deadline, const CallCut* cut);
    // The same, with what comes past `into` in that receive landing in `beyond` (`count` may
    // then exceed into.size()): the end of one message and the start of the next in one
    // system call.
    Received receiveAnswer(std::span<char> into, std::span<char> beyond, const Deadline& deadline,
                           const CallCut* cut);
    static constexpr std::chrono::milliseconds kAnswerMoment{2};
    // Puts the descriptor in blocking mode with a receive time-out of kAnswerMoment, for
    // receiveAnswer; every call of this class still waits as before. Whoever uses
    // descriptor() directly then passes MSG_DONTWAIT.
    ViStatus receiveAnswersInTheKernel();
    // Exactly `into.size()` bytes (a header, a record), or a failure with how many came.
    Received receiveExactly(std::span<char> into, const Deadline& deadline, const CallCut* cut);

    ViStatus setNoDelay(bool on);
    ViStatus setKeepAlive(bool on);

    // Numeric addresses, as VI_ATTR_TCPIP_ADDR gives them, and the ports.
    std::string localAddress() const;
    std::string peerAddress() const;
    std::uint16_t peerPort() const;
    int descriptor() const { return m_fd; }

  private:
    explicit TcpStream(int fd) : m_fd(fd) {}
    // The receives above, into one or more parts filled in turn (the first not empty).
    Received receiveParts(iovec* parts, std::size_t count, const Deadline& deadline,
                          const CallCut* cut);
    Received receiveAnswerParts(iovec* parts, std::size_t count, const Deadline& deadline,
                                const CallCut* cut);
    int m_fd = -1;
    bool m_answersInTheKernel = false;
};

} // namespace tcpip
