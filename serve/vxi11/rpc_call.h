// ONC RPC (version 2) as a server reads calls and writes replies: the call's header, checked
// before its arguments are looked at, and each kind of reply a call can get.
#pragma once

#include "xdr.h"

#include <cstdint>
#include <string>

namespace serve::vxi11srv {

struct RpcCall {
    std::uint32_t xid = 0;
    std::uint32_t rpcVersion = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t procedure = 0;
};

// The header of a call, credentials and verifier skipped, leaving `in` at the arguments; false
// when the record is no call at all (too short, a reply, a credential longer than allowed):
// nothing can be answered then, and the connection cannot be trusted further.
bool decodeRpcCall(::vxi11::XdrDecoder& in, RpcCall& call);

enum class AcceptStat : std::uint32_t {
    Success = 0,
    ProgramUnavailable = 1,
    ProgramMismatch = 2,
    ProcedureUnavailable = 3,
    GarbageArguments = 4,
    SystemError = 5,
};

// A reply record being built: four bytes kept for the record mark, then the reply's header.
// Results are appended through encoder().
class RpcReply {
  public:
    // Accepted, with `stat` (ProgramMismatch then names the versions served).
    RpcReply(std::uint32_t xid, AcceptStat stat, std::uint32_t lowestVersion = 1,
             std::uint32_t highestVersion = 1);
    // Denied: an RPC version other than 2.
    static RpcReply rpcVersionMismatch(std::uint32_t xid);

    ::vxi11::XdrEncoder encoder() { return ::vxi11::XdrEncoder(m_bytes); }
    // The whole record, its mark filled in (one last fragment); a reply larger than one
    // fragment's 2^31-1 bytes goes through RecordSocket::write, which splits it.
    std::string& record() { return m_bytes; }

    static constexpr std::size_t kMarkBytes = 4;

  private:
    RpcReply() = default;
    std::string m_bytes;
};

// A call the server makes (device_intr_srq on the interrupt channel, SET/UNSET to another
// portmapper): header with no credentials, after the four bytes of the record mark.
std::string beginCallRecord(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                            std::uint32_t procedure);

} // namespace serve::vxi11srv
