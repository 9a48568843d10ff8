// One ONC RPC connection over TCP: a call goes out as one record, and its reply is the first
// record that carries its XID (replies to calls that were cut are dropped on the way). A call
// cut part-way leaves the stream where the next call picks it up; a stream that stops making
// sense is broken for good (VI_ERROR_CONN_LOST from then on).
#pragma once

#include "record_reader.h"
#include "rpc_message.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vxi11 {

class RpcChannel {
  public:
    explicit RpcChannel(std::unique_ptr<TcpStream> stream);

    // A call's arguments are written after `beginCall`'s header into `message`, which
    // `call` then sends and empties.
    std::string& beginCall(RpcProgram program, std::uint32_t procedure);

    // Sends the call begun and reads up to its results, whose reply may hold no more than
    // `resultLimit` bytes of them (a reply that says more fails at once). On VI_SUCCESS read
    // the results from results(), then finishReply().
    ViStatus call(const Deadline& deadline, const CallCut* cut,
                  std::uint64_t resultLimit = kSmallResults);
    static constexpr std::uint64_t kSmallResults = 256;
    RecordReader& results() { return m_reader; }
    // The results read; what the reply holds beyond them is a protocol fault (VI_ERROR_IO).
    ViStatus finishReply(const Deadline& deadline, const CallCut* cut);
    // The rest of the results, decoded from memory: no more than `limit` bytes.
    ViStatus readResults(std::string& into, std::size_t limit, const Deadline& deadline,
                         const CallCut* cut);

    // A failure that leaves the stream out of step ends the connection.
    ViStatus failed(ViStatus status);
    bool broken() const { return m_broken; }
    TcpStream& stream() { return *m_stream; }

  private:
    ViStatus sendPending(const Deadline& deadline, const CallCut* cut);
    ViStatus readReplyHeader(const Deadline& deadline, const CallCut* cut,
                             std::uint64_t resultLimit);

    std::unique_ptr<TcpStream> m_stream;
    RecordReader m_reader;
    std::uint32_t m_xid;
    std::string m_message;
    // What a cut call did not get to send: it goes first, so the server reads whole records.
    std::string m_unsent;
    bool m_broken = false;
};

} // namespace vxi11
