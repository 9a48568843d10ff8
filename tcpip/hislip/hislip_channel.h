// One of a HiSLIP session's two TCP connections: whole messages out (header and payload gathered
// in one sendmsg, the payload never copied), headers in, and payloads read or skipped, so a wait
// cut half-way through a header leaves the channel where it was.
#pragma once

#include "hislip_header.h"
#include "tcp_stream.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tcpip::hislip {

// No message other than Data and DataEnd carries more than a short text or a key.
inline constexpr std::uint64_t kLargestControlPayload = 65536;

class Channel {
  public:
    explicit Channel(std::unique_ptr<TcpStream> stream) : m_stream(std::move(stream)) {}

    // One message. One that a time-out or a cut stops part-way is finished before the next
    // goes (the server reads whole messages); begun() says whether this one did start.
    ViStatus send(const Header& header, std::string_view payload, const Deadline& deadline,
                  const CallCut* cut);

    struct Received {
        ViStatus status = VI_SUCCESS;
        Header header;
    };
    // The next header; VI_ERROR_IO for bytes that are no HiSLIP header.
    Received receiveHeader(const Deadline& deadline, const CallCut* cut);
    // A small payload (an error's text, a size), after its header: at most `limit` bytes are
    // held and the rest skipped; a length beyond kLargestControlPayload is no control message
    // (VI_ERROR_IO), and nothing of it is read.
    struct Payload {
        ViStatus status = VI_SUCCESS;
        std::string bytes;
    };
    Payload receivePayload(std::uint64_t length, std::size_t limit, const Deadline& deadline,
                           const CallCut* cut);
    // Reads and forgets `length` payload bytes; `length` counts down as they go.
    ViStatus skip(std::uint64_t& length, const Deadline& deadline, const CallCut* cut);
    // Payload bytes, up to `into.size()`, as TcpStream::receiveSome gives them: what already
    // came first; then a small read through the inbox, a large one straight from the
    // connection.
    TcpStream::Received receiveSome(std::span<char> into, const Deadline& deadline,
                                    const CallCut* cut);

    bool begun() const { return m_begun; }

    TcpStream& stream() { return *m_stream; }
    const TcpStream& stream() const { return *m_stream; }

  private:
    // Fills the inbox with what has arrived, at least one byte and at most `limit`, by the
    // deadline.
    ViStatus receiveMore(std::size_t limit, const Deadline& deadline, const CallCut* cut);

    std::unique_ptr<TcpStream> m_stream;
    // What one receive brought beyond what it was for: a short answer's header and payload come
    // in one system call, and a run of small reads inside a long payload takes one receive for
    // many of them rather than one each.
    static constexpr std::size_t kInboxSize = 256 * 1024;
    // A read this small is served through the inbox; a larger one goes straight into the
    // caller's memory.
    static constexpr std::size_t kLargestBufferedRead = kInboxSize / 4;
    // A header's receive takes a short answer with it, but little of a long payload, which
    // then goes straight into the caller's memory rather than through the inbox.
    static constexpr std::size_t kHeaderReceive = 16384;
    std::unique_ptr<char[]> m_inbox = std::make_unique_for_overwrite<char[]>(kInboxSize);
    std::size_t m_inboxAt = 0;
    std::size_t m_inboxEnd = 0;
    HeaderBytes m_header{};
    std::size_t m_headerHave = 0;
    std::string m_unsent; // the rest of a message whose send stopped part-way
    bool m_begun = false;
};

} // namespace tcpip::hislip
