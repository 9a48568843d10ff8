// One client's core channel: its calls one at a time, in order, each answered under its XID;
// the links it made (each a VISA session) and the interrupt channel it asked for. When the
// connection ends, for whatever reason, its links' sessions close and their locks go.
#pragma once

#include "protocol_server.h"
#include "record_socket.h"
#include "xdr.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace serve::vxi11srv {

class DeviceLink;
class InterruptChannel;
class LinkRegistry;
struct RpcCall;
class RpcReply;

struct CoreChannelSetup {
    const ServeContext* context = nullptr;
    LinkRegistry* registry = nullptr;
    std::uint16_t abortPort = 0;
    std::uint32_t maxRecvSize = 0;
    std::string peer; // as the log names it
};

class CoreChannel {
  public:
    CoreChannel(const CoreChannelSetup& setup, RecordSocket& socket);
    ~CoreChannel(); // closes the links
    CoreChannel(const CoreChannel&) = delete;
    CoreChannel& operator=(const CoreChannel&) = delete;

    // Until the client goes, breaks the protocol, or the server stops.
    void run();

    // The most links one connection may hold open: each is a session on an instrument.
    static constexpr std::size_t kMaxLinks = 64;

  private:
    // The reply to one call, or none when the record is no RPC call.
    bool answer(const std::string& record, std::string& reply);
    void dispatch(const RpcCall& call, ::vxi11::XdrDecoder& in, RpcReply& reply);
    DeviceLink* find(std::uint32_t id);
    void createLink(::vxi11::XdrDecoder& in, RpcReply& reply);
    void destroyLink(std::uint32_t id, RpcReply& reply);
    void createInterruptChannel(::vxi11::XdrDecoder& in, RpcReply& reply);
    void destroyInterruptChannel(RpcReply& reply);

    CoreChannelSetup m_setup;
    RecordSocket& m_socket;
    std::string m_peerHost;
    std::uint64_t m_recordLimit;
    // Changed on the channel's thread only, under m_linksMutex, which the hang-up watch takes.
    std::mutex m_linksMutex;
    std::map<std::uint32_t, std::shared_ptr<DeviceLink>> m_links;
    std::shared_ptr<InterruptChannel> m_interrupts;
};

} // namespace serve::vxi11srv
