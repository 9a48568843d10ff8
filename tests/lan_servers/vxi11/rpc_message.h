// ONC RPC v2 messages apart from their I/O: a call's header read, a reply's header made, and
// TCP's record marking (a 4-byte mark per fragment: last-fragment bit and 31 bits of length).
#pragma once

#include "xdr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RpcCall {
    std::uint32_t xid = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t procedure = 0;
    std::string arguments; // what follows the credential and the verifier
};

// The call in a whole record, or nothing when it is no call of RPC version 2 (a reply, garbage).
std::optional<RpcCall> parseCall(std::string_view record);
// Whether the record is an RPC v2 call under another version, which is answered RPC_MISMATCH.
bool isCallOfOtherRpcVersion(std::string_view record);

// An accepted reply: its header with AUTH_NONE's verifier, the accept status, then `results`.
std::string acceptedReply(std::uint32_t xid, std::uint32_t acceptStat, std::string_view results);
// A reply to a program this server has, under a version it has not.
std::string programMismatchReply(std::uint32_t xid, std::uint32_t low, std::uint32_t high);
std::string rpcMismatchReply(std::uint32_t xid);

// A call of one of our own (the interrupt channel's device_intr_srq) with AUTH_NONE.
std::string callMessage(std::uint32_t xid, std::uint32_t program, std::uint32_t version,
                        std::uint32_t procedure, std::string_view arguments);

// The record marked for TCP, in fragments of at most `fragmentSize` bytes (0: one fragment).
std::string markRecord(std::string_view message, std::size_t fragmentSize = 0);

// Collects a record from its fragments as their bytes come in.
class RecordAssembler {
  public:
    explicit RecordAssembler(std::size_t maxRecord) : m_maxRecord(maxRecord) {}

    // Takes in bytes; returns the records they completed. A record larger than the bound
    // fails the assembler (the connection is then closed).
    std::vector<std::string> feed(std::string_view bytes);
    bool failed() const { return m_failed; }

  private:
    std::size_t m_maxRecord;
    std::string m_pending; // bytes not yet a whole fragment
    std::string m_record;  // the fragments so far of the record under way
    bool m_failed = false;
};
