/*
 * Answers one VXI-11 core connection: run() reads a record, answer() checks its RPC header,
 * dispatch() decodes the arguments and calls a DeviceLink, and the reply is written before the
 * next record is read. Problems with the call itself are answered at the RPC level, while VISA
 * failures and unknown links travel as device errors inside a successful reply. Links are also
 * entered in the LinkRegistry, through which the abort channels reach them. The hang-up watch goes
 * through m_links as well, which is why adding and erasing a link take the mutex.
 */
#include "core_channel.h"

#include "core_messages.h"
#include "device_errors.h"
#include "device_link.h"
#include "hangup_watch.h"
#include "interrupt_channel.h"
#include "link_registry.h"
#include "rpc_call.h"
#include "rpc_message.h"
#include "serve_log.h"
#include "vxi11_errors.h"
#include "vxi11_messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace serve::vxi11srv {

namespace {

using ::vxi11::XdrDecoder;
using ::vxi11::XdrEncoder;

// Beyond a write's data, a call record holds its header, credentials and verifier (each at
// most kMaxAuthLength) and the write's other arguments.
constexpr std::uint64_t kCallOverhead = 64 + 2 * (8 + ::vxi11::kMaxAuthLength);

// Thrown when a call's arguments do not decode; answer() catches it and replies GarbageArguments,
// so the connection goes on.
struct GarbageArguments {};

// For arguments whose bounds are fixed; a write calls its own decode(), because its bound is
// maxRecvSize.
template <typename Args> Args decoded(XdrDecoder& in)
{
    Args args;
    if (!decode(in, args)) {
        throw GarbageArguments{};
    }
    return args;
}

std::uint32_t decodedLink(XdrDecoder& in)
{
    std::uint32_t link = 0;
    if (!decodeLink(in, link)) {
        throw GarbageArguments{};
    }
    return link;
}

} // namespace

// The record limit is summed in 64 bits, so a maxRecvSize near the top of its 32 bits cannot wrap
// it to a small number.
CoreChannel::CoreChannel(const CoreChannelSetup& setup, RecordSocket& socket)
    : m_setup(setup), m_socket(socket), m_peerHost(peerHostOf(socket.descriptor())),
      m_recordLimit(setup.maxRecvSize + kCallOverhead)
{
}

// Links leave the registry before they are let go, so that an abort is not sent looking for one
// whose session is closing. The mutex is not needed: the hang-up watch is a local of run().
CoreChannel::~CoreChannel()
{
    for (const auto& [id, link] : m_links) {
        m_setup.registry->remove(id);
    }
    m_links.clear();
    m_interrupts.reset();
}

// The watch is made before the first read and lasts until run() returns, so it covers each call
// that may wait in the library.
void CoreChannel::run()
{
    // A read or write waiting in the library for a client that hung up, or for a server that
    // stops (which shuts the socket down), ends then.
    const HangupWatch watch(m_socket.descriptor(), [this] {
        const std::lock_guard lock(m_linksMutex);
        for (const auto& [id, link] : m_links) {
            link->clientHungUp();
        }
    });
    // Decoded arguments are views into this record, so it stays untouched until the call is
    // answered.
    std::string record;
    std::string reply;
    for (;;) {
        switch (m_socket.read(record, m_recordLimit)) {
        case RecordRead::Complete:
            break;
        case RecordRead::Closed:
            return;
        case RecordRead::TooLong:
            logLine("VXI-11 client " + m_setup.peer + " dropped: a record longer than " +
                    std::to_string(m_recordLimit) + " bytes");
            return;
        case RecordRead::TimedOut:
            logLine("VXI-11 client " + m_setup.peer + " dropped: a call left unfinished");
            return;
        }
        if (!answer(record, reply)) {
            logLine("VXI-11 client " + m_setup.peer + " dropped: it sent no RPC call");
            return;
        }
        if (!m_socket.write(reply)) {
            logLine("VXI-11 client " + m_setup.peer + " dropped: it took no reply in time");
            return;
        }
    }
}

// False means that no reply can be made, since without a decoded header there is no XID to answer
// under; run() then drops the connection. Only a call with the right RPC version, program and
// program version reaches dispatch().
bool CoreChannel::answer(const std::string& record, std::string& reply)
{
    XdrDecoder in(record);
    RpcCall call;
    if (!decodeRpcCall(in, call)) {
        return false;
    }
    if (call.rpcVersion != 2) {
        reply = std::move(RpcReply::rpcVersionMismatch(call.xid).record());
        return true;
    }
    if (call.program != ::vxi11::kDeviceCore.number) {
        reply = std::move(RpcReply(call.xid, AcceptStat::ProgramUnavailable).record());
        return true;
    }
    if (call.version != ::vxi11::kDeviceCore.version) {
        reply = std::move(RpcReply(call.xid, AcceptStat::ProgramMismatch).record());
        return true;
    }
    RpcReply results(call.xid, AcceptStat::Success);
    try {
        dispatch(call, in, results);
        reply = std::move(results.record());
    } catch (const GarbageArguments&) {
        // A fresh reply rather than `results`, whose header already says Success.
        reply = std::move(RpcReply(call.xid, AcceptStat::GarbageArguments).record());
    }
    return true;
}

// Looks among this connection's links only. Read without the mutex, as the channel's own thread is
// the one that changes the map.
DeviceLink* CoreChannel::find(std::uint32_t id)
{
    const auto found = m_links.find(id);
    return found == m_links.end() ? nullptr : found->second.get();
}

// `reply` comes in as a Success without results, and the cases append theirs. An unknown procedure
// replaces it altogether. A case that takes a link decodes its arguments before looking the link
// up, so a malformed call for an unknown link is answered GarbageArguments, not InvalidLink.
void CoreChannel::dispatch(const RpcCall& call, XdrDecoder& in, RpcReply& reply)
{
    using namespace ::vxi11;
    XdrEncoder out = reply.encoder();
    switch (call.procedure) {
    case ::vxi11::kNullProcedure:
        return;
    case CreateLink:
        return createLink(in, reply);
    case DeviceWrite: {
        ::vxi11::WriteParms args;
        if (!decode(in, args, m_setup.maxRecvSize)) {
            throw GarbageArguments{};
        }
        std::uint32_t written = 0;
        DeviceLink* link = find(args.link);
        const std::int32_t error = link ? link->write(args, written) : InvalidLink;
        return encodeWriteResp(out, error, written);
    }
    case DeviceRead: {
        const auto args = decoded<::vxi11::ReadParms>(in);
        std::string data;
        std::uint32_t reason = 0;
        DeviceLink* link = find(args.link);
        const std::int32_t error = link ? link->read(args, data, reason) : InvalidLink;
        return encodeReadResp(out, error, reason, data);
    }
    case DeviceReadStb: {
        const auto args = decoded<::vxi11::GenericParms>(in);
        std::uint8_t statusByte = 0;
        DeviceLink* link = find(args.link);
        const std::int32_t error = link ? link->readStatusByte(args, statusByte) : InvalidLink;
        return encodeReadStbResp(out, error, statusByte);
    }
    case DeviceTrigger:
    case DeviceClear:
    case DeviceRemote:
    case DeviceLocal: {
        const auto args = decoded<::vxi11::GenericParms>(in);
        DeviceLink* link = find(args.link);
        if (!link) {
            return encodeDeviceError(out, InvalidLink);
        }
        switch (call.procedure) {
        case DeviceTrigger:
            return encodeDeviceError(out, link->trigger(args));
        case DeviceClear:
            return encodeDeviceError(out, link->clear(args));
        case DeviceRemote:
            return encodeDeviceError(out, link->remote(args));
        // DeviceLocal is what remains, as the outer switch lets four procedures in here.
        default:
            return encodeDeviceError(out, link->local(args));
        }
    }
    case DeviceLock: {
        const auto args = decoded<::vxi11::LockParms>(in);
        DeviceLink* link = find(args.link);
        return encodeDeviceError(out, link ? link->lock(args) : InvalidLink);
    }
    case DeviceUnlock: {
        DeviceLink* link = find(decodedLink(in));
        return encodeDeviceError(out, link ? link->unlock() : InvalidLink);
    }
    case DeviceEnableSrq: {
        const auto args = decoded<::vxi11::EnableSrqParms>(in);
        DeviceLink* link = find(args.link);
        return encodeDeviceError(out, link ? link->enableServiceRequests(args) : InvalidLink);
    }
    case ::vxi11::DeviceDocmd: {
        std::uint32_t id = 0;
        if (!decodeDocmd(in, id)) {
            throw GarbageArguments{};
        }
        // A USB or serial instrument has no GPIB bus to send commands on.
        return encodeDocmdResp(out, find(id) ? OperationNotSupported : InvalidLink);
    }
    case DestroyLink:
        return destroyLink(decodedLink(in), reply);
    case CreateIntrChan:
        return createInterruptChannel(in, reply);
    case DestroyIntrChan:
        return destroyInterruptChannel(reply);
    default:
        reply = RpcReply(call.xid, AcceptStat::ProcedureUnavailable);
        return;
    }
}

// Goes from cheap to costly: the name, the number of links, then the session and its lock. The
// link enters the registry and the map only when nothing more can refuse it.
void CoreChannel::createLink(XdrDecoder& in, RpcReply& reply)
{
    using namespace ::vxi11;
    const auto args = decoded<::vxi11::CreateLinkParms>(in);
    XdrEncoder out = reply.encoder();
    const auto refuse = [&](std::int32_t error) {
        encodeCreateLinkResp(out, error, 0, m_setup.abortPort, m_setup.maxRecvSize);
    };
    const ServeContext& context = *m_setup.context;
    const ServedInstrument* instrument = context.catalog.find(DeviceNameKind::Vxi11, args.device);
    if (!instrument) {
        return refuse(DeviceNotAccessible);
    }
    if (m_links.size() >= kMaxLinks) {
        return refuse(OutOfResources);
    }
    ViSession session = 0;
    const ViStatus opened =
        context.visa.viOpen(context.resourceManager, instrument->resourceName.c_str(), 0,
                            static_cast<ViUInt32>(context.settings.openTimeout.count()), &session);
    if (opened < VI_SUCCESS) {
        const std::int32_t error = deviceErrorOf(opened);
        // IoError is what deviceErrorOf() gives a status it has no case for; on opening, that is
        // told as a device out of reach. A locked instrument still answers DeviceLocked.
        return refuse(error == IoError ? DeviceNotAccessible : error);
    }
    const std::uint32_t id = m_setup.registry->nextId();
    RecordSocket* socket = &m_socket;
    // From here the link owns the session and its destructor closes it, also on the refusal below.
    // The callback lets a wait for a lock end once the client is gone.
    auto link = std::make_shared<DeviceLink>(context, id, session, m_setup.maxRecvSize,
                                             [socket] { return socket->peerGone(); });
    if (args.lockDevice) {
        if (const std::int32_t error = link->lockAtCreation(args.lockTimeout); error != NoError) {
            return refuse(error);
        }
    }
    link->setInterrupts(m_interrupts);
    // Registered before the move below, which leaves `link` empty. The host is given too, because
    // device_abort comes over another connection and passes its own host with the id.
    m_setup.registry->add(link, m_peerHost);
    const std::lock_guard lock(m_linksMutex);
    m_links.emplace(id, std::move(link));
    encodeCreateLinkResp(out, NoError, id, m_setup.abortPort, m_setup.maxRecvSize);
}

// The link leaves the registry, then the map, and is let go last, outside the mutex, so that a
// slow close does not hold up the hang-up watch.
void CoreChannel::destroyLink(std::uint32_t id, RpcReply& reply)
{
    XdrEncoder out = reply.encoder();
    const auto found = m_links.find(id);
    if (found == m_links.end()) {
        return encodeDeviceError(out, ::vxi11::InvalidLink);
    }
    m_setup.registry->remove(id);
    std::shared_ptr<DeviceLink> ending = std::move(found->second);
    {
        const std::lock_guard lock(m_linksMutex);
        m_links.erase(found);
    }
    ending.reset(); // the session closes, its lock with it
    encodeDeviceError(out, ::vxi11::NoError);
}

void CoreChannel::createInterruptChannel(XdrDecoder& in, RpcReply& reply)
{
    using namespace ::vxi11;
    const auto args = decoded<::vxi11::RemoteFunc>(in);
    XdrEncoder out = reply.encoder();
    if (m_interrupts) {
        return encodeDeviceError(out, ChannelAlreadyEstablished);
    }
    // hostPort arrives as 32 bits and is held to 1 to 65535 before the 16-bit casts below: 70000
    // would otherwise become 4464. A family other than 0 is refused as unsupported, whatever the
    // port.
    if (args.family != 0 || args.hostPort == 0 || args.hostPort > 0xFFFF) {
        return encodeDeviceError(out, args.family != 0 ? OperationNotSupported : ParameterError);
    }
    // The server calls back only the client that asked: never an address of the client's
    // choosing, which would let it make the server connect anywhere.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(m_socket.descriptor(), reinterpret_cast<sockaddr*>(&peer), &length);
    char named[INET_ADDRSTRLEN] = {};
    const in_addr namedAddress{htonl(args.hostAddress)};
    ::inet_ntop(AF_INET, &namedAddress, named, sizeof named);
    // A client on this machine may be connected over ::1 yet name an IPv4 loopback address, which
    // cannot match as text, so loopback is matched with loopback. For 0x7F000001 the shift leaves
    // 127.
    const bool loopbackPeer = m_peerHost == "::1" || m_peerHost.starts_with("127.");
    const bool namedLoopback = (args.hostAddress >> 24) == 127;
    sockaddr_storage target{};
    if (m_peerHost == named || (loopbackPeer && namedLoopback)) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(target);
        v4.sin_family = AF_INET;
        v4.sin_addr = namedAddress;
        v4.sin_port = htons(static_cast<std::uint16_t>(args.hostPort));
    } else if (peer.ss_family == AF_INET6 && m_peerHost.find(':') != std::string::npos) {
        // An IPv6 client cannot name its address here: it is called back where it is.
        target = peer;
        // Only the port is replaced; the copied address keeps the rest, such as the scope a
        // link-local address needs.
        reinterpret_cast<sockaddr_in6&>(target).sin6_port =
            htons(static_cast<std::uint16_t>(args.hostPort));
    } else {
        logLine("VXI-11 client " + m_setup.peer + " asked for an interrupt channel to " + named +
                ", not its own address: refused");
        return encodeDeviceError(out, ParameterError);
    }
    std::string error;
    m_interrupts = InterruptChannel::connect(target, args.program, args.version,
                                             m_setup.context->settings.openTimeout, error);
    if (!m_interrupts) {
        logLine("VXI-11 client " + m_setup.peer + ": no interrupt channel (" + error + ")");
        return encodeDeviceError(out, ChannelNotEstablished);
    }
    // Links made before the channel get it now, later ones in createLink(). No mutex, as the loop
    // leaves the map as it is.
    for (const auto& [id, link] : m_links) {
        link->setInterrupts(m_interrupts);
    }
    encodeDeviceError(out, NoError);
}

// The links give the channel up before the connection's own hold is dropped. setInterrupts() waits
// for the mutex a service request is sent under, so a send in progress finishes first.
void CoreChannel::destroyInterruptChannel(RpcReply& reply)
{
    XdrEncoder out = reply.encoder();
    if (!m_interrupts) {
        return encodeDeviceError(out, ::vxi11::ChannelNotEstablished);
    }
    for (const auto& [id, link] : m_links) {
        link->setInterrupts(nullptr);
    }
    m_interrupts.reset();
    encodeDeviceError(out, ::vxi11::NoError);
}

} // namespace serve::vxi11srv
