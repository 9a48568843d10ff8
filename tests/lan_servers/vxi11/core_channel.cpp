/*
 * Carries out the calls of the VXI-11 core and abort channels on a DeviceBank. runCoreCall picks a
 * function by procedure number; that function decodes the arguments in wire order, stops if they
 * could not be read, calls the bank and encodes the outcome. Failures have two levels: a call that
 * cannot be decoded or is unknown gets an RPC status without results, while a device error travels
 * as the first word of a successful reply. Nothing is kept here between calls; links, locks and
 * interrupt channels are the bank's.
 */
#include "core_channel.h"

#include "vxi11_numbers.h"

#include <vector>

namespace {

using std::chrono::milliseconds;
constexpr std::size_t kMaxHandle = 40;
constexpr std::size_t kMaxDeviceName = 256;
constexpr char kGpibGoToLocal = 0x01;    // GTL
constexpr char kGpibLocalLockout = 0x11; // LLO

CallOutcome garbage()
{
    return {rpc::kGarbageArgs, {}, {}};
}

// Device errors leave this way too: the RPC itself succeeded, and the error is part of its
// results.
CallOutcome results(XdrWriter& writer)
{
    return {rpc::kSuccess, writer.take(), {}};
}

CallOutcome errorOnly(std::uint32_t error)
{
    XdrWriter writer;
    writer.putUint(error);
    return results(writer);
}

// A call's results when it ends in `error` before it does anything.
CallOutcome failedResults(std::uint32_t procedure, std::uint32_t error)
{
    XdrWriter writer;
    writer.putUint(error);
    // A client decodes results by the procedure it called, so the other fields must be present
    // even on failure. A failed create_link is four words: the error and three zeros. Procedures
    // left to the default return the error alone.
    switch (procedure) {
    case vxi11::kCreateLink: // lid, abortPort, maxRecvSize
        writer.putUint(0);
        writer.putUint(0);
        writer.putUint(0);
        break;
    case vxi11::kDeviceWrite:   // size
    case vxi11::kDeviceReadStb: // stb
        writer.putUint(0);
        break;
    case vxi11::kDeviceRead: // reason, data
        writer.putUint(0);
        writer.putOpaque({});
        break;
    case vxi11::kDeviceDocmd: // data_out
        writer.putOpaque({});
        break;
    default:
        break;
    }
    return results(writer);
}

CallOutcome createLink(DeviceBank& bank, const CoreConnection& connection, XdrReader& args,
                       const ServerFaults& faults)
{
    args.integer(); // clientId: the client's own, unused
    const bool lockDevice = args.boolean();
    const milliseconds lockTimeout{args.uint()};
    const std::string device = args.opaque(kMaxDeviceName);
    // One check after the last read covers all of them. Until it has passed the values mean
    // nothing, so the bank is not called before it.
    if (args.failed()) {
        return garbage();
    }
    const auto link =
        bank.createLink(connection.id, device, lockDevice, lockTimeout, faults.refuseLock);
    if (link.error != vxi11::kNoError) {
        return failedResults(vxi11::kCreateLink, link.error);
    }
    XdrWriter writer;
    writer.putUint(link.error);
    writer.putInt(link.linkId);
    // Tells the client which port to connect its abort channel to.
    writer.putUint(connection.abortPort);
    writer.putUint(bank.maxRecvSize());
    return results(writer);
}

CallOutcome write(DeviceBank& bank, XdrReader& args)
{
    const std::int32_t linkId = args.integer();
    const milliseconds ioTimeout{args.uint()};
    const milliseconds lockTimeout{args.uint()};
    const std::uint32_t flags = args.uint();
    const std::string data = args.opaque();
    if (args.failed()) {
        return garbage();
    }
    const std::uint32_t error = bank.write(linkId, flags, ioTimeout, lockTimeout, data);
    XdrWriter writer;
    writer.putUint(error);
    // The size reported is all of the data or, on an error, 0; a partial write is never reported.
    writer.putUint(error == vxi11::kNoError ? static_cast<std::uint32_t>(data.size()) : 0);
    return results(writer);
}

CallOutcome read(DeviceBank& bank, XdrReader& args, const ServerFaults& faults)
{
    const std::int32_t linkId = args.integer();
    const std::uint32_t requestSize = args.uint();
    const milliseconds ioTimeout{args.uint()};
    const milliseconds lockTimeout{args.uint()};
    const std::uint32_t flags = args.uint();
    const char termChar = static_cast<char>(args.uint());
    if (args.failed()) {
        return garbage();
    }
    auto read = bank.read(linkId, requestSize, flags, termChar, ioTimeout, lockTimeout);
    // The text is 15 bytes and the line feed one more, so 100 bytes become 116. The reason stays
    // as the bank gave it, and the length written below counts the extra bytes, so the reply is
    // still well formed but can exceed requestSize.
    if (faults.overlongAnswer && read.error == vxi11::kNoError) {
        read.data += "<16 bytes more>";
        read.data += '\n';
    }
    XdrWriter writer;
    writer.putUint(read.error);
    writer.putUint(read.reason);
    // The length word of the opaque data is written by hand, because the bytes themselves travel
    // apart from the encoded results. The padding XDR puts after them is not added here.
    writer.putUint(static_cast<std::uint32_t>(read.data.size()));
    return {rpc::kSuccess, writer.take(), std::move(read.data)}; // the data is not copied
}

// Device_GenericParms: lid, flags, lock_timeout, io_timeout.
struct GenericParms {
    std::int32_t linkId = 0;
    std::uint32_t flags = 0;
    milliseconds lockTimeout{0};
};

// These calls send lock_timeout before io_timeout, the reverse of device_write and device_read.
// Checking args.failed() is left to the caller.
GenericParms genericParms(XdrReader& args)
{
    GenericParms parms;
    parms.linkId = args.integer();
    parms.flags = args.uint();
    parms.lockTimeout = milliseconds{args.uint()};
    args.uint(); // io_timeout: these calls never wait for the device's I/O here
    return parms;
}

CallOutcome readStatusByte(DeviceBank& bank, XdrReader& args)
{
    const GenericParms parms = genericParms(args);
    if (args.failed()) {
        return garbage();
    }
    const auto status = bank.readStatusByte(parms.linkId, parms.flags, parms.lockTimeout);
    XdrWriter writer;
    writer.putUint(status.error);
    writer.putUint(status.statusByte);
    return results(writer);
}

// Trigger, clear, remote and local take the same arguments and return only an error, so they
// differ just in the action passed on.
CallOutcome act(DeviceBank& bank, XdrReader& args, DeviceBank::Action action)
{
    const GenericParms parms = genericParms(args);
    if (args.failed()) {
        return garbage();
    }
    return errorOnly(bank.act(parms.linkId, action, parms.flags, parms.lockTimeout));
}

CallOutcome lock(DeviceBank& bank, XdrReader& args, const ServerFaults& faults)
{
    const std::int32_t linkId = args.integer();
    const std::uint32_t flags = args.uint();
    const milliseconds lockTimeout{args.uint()};
    if (args.failed()) {
        return garbage();
    }
    return errorOnly(bank.lock(linkId, flags, lockTimeout, faults.refuseLock));
}

CallOutcome enableServiceRequests(DeviceBank& bank, XdrReader& args)
{
    const std::int32_t linkId = args.integer();
    const bool enable = args.boolean();
    std::string handle = args.opaque(kMaxHandle);
    if (args.failed()) {
        return garbage();
    }
    return errorOnly(bank.enableServiceRequests(linkId, enable, std::move(handle)));
}

// The bus commands this device answers: the remote enable line, and of the GPIB commands sent
// with ATN, go to local and local lockout (addresses and the rest pass without effect).
CallOutcome docmd(DeviceBank& bank, XdrReader& args)
{
    const std::int32_t linkId = args.integer();
    const std::uint32_t flags = args.uint();
    args.uint(); // io_timeout
    const milliseconds lockTimeout{args.uint()};
    const std::int32_t command = args.integer();
    args.boolean(); // network_order: either order of a 16-bit zero is zero
    args.integer(); // datasize
    const std::string dataIn = args.opaque();
    if (args.failed()) {
        return garbage();
    }
    // The actions are gathered first and run together below, where the link check and the error
    // handling are shared by both commands.
    std::vector<DeviceBank::Action> actions;
    // A remote enable with fewer than two data bytes falls through to the last branch and is
    // answered as not supported.
    if (command == vxi11::kDocmdRemoteEnable && dataIn.size() >= 2) {
        // Bytes 00 01 and 01 00 both give true, 00 00 gives false.
        const bool on = dataIn[0] != 0 || dataIn[1] != 0;
        actions.push_back(on ? DeviceBank::Action::RemoteEnableOn
                             : DeviceBank::Action::RemoteEnableOff);
    } else if (command == vxi11::kDocmdSendCommand) {
        // The order of the bytes is kept: 11 01 (hex) queues local lockout, then go to local.
        for (const char byte : dataIn) {
            if (byte == kGpibGoToLocal) {
                actions.push_back(DeviceBank::Action::Local);
            } else if (byte == kGpibLocalLockout) {
                actions.push_back(DeviceBank::Action::LocalLockout);
            }
        }
    } else {
        // A bad link is reported ahead of an unsupported command.
        return failedResults(vxi11::kDeviceDocmd, bank.linkExists(linkId)
                                                      ? vxi11::kOperationNotSupported
                                                      : vxi11::kInvalidLinkIdentifier);
    }
    // Checked here because actions may be empty, when a command holds only bytes that have no
    // effect, and then no bank.act() would notice a bad link.
    std::uint32_t error = bank.linkExists(linkId) ? vxi11::kNoError : vxi11::kInvalidLinkIdentifier;
    for (const DeviceBank::Action action : actions) {
        // The first error sticks and the remaining actions are skipped; those already carried out
        // are not undone.
        error = error == vxi11::kNoError ? bank.act(linkId, action, flags, lockTimeout) : error;
    }
    XdrWriter writer;
    writer.putUint(error);
    // On success the client gets its own data back as data_out.
    writer.putOpaque(error == vxi11::kNoError ? dataIn : std::string());
    return results(writer);
}

CallOutcome createInterruptChannel(DeviceBank& bank, const CoreConnection& connection,
                                   XdrReader& args)
{
    const std::uint32_t address = args.uint();
    const auto port = static_cast<std::uint16_t>(args.uint());
    const std::uint32_t program = args.uint();
    const std::uint32_t version = args.uint();
    const std::uint32_t family = args.uint();
    if (args.failed()) {
        return garbage();
    }
    // Checked before any connection is made, so an unsupported request never reaches the client's
    // port.
    if (program != vxi11::kInterruptProgram || version != vxi11::kProgramVersion ||
        family != 0) { // DEVICE_TCP only
        return errorOnly(vxi11::kOperationNotSupported);
    }
    // The roles turn round here: the server connects to the address and port the client gave. An
    // empty sink means that this failed; otherwise the sink is handed over to the bank under this
    // connection's id, by which destroy_intr_chan finds it again.
    auto sink = connection.connectInterrupts(address, port);
    if (!sink) {
        return errorOnly(vxi11::kChannelNotEstablished);
    }
    return errorOnly(bank.attachInterrupts(connection.id, std::move(sink)));
}

} // namespace

// The link a call is about, read without running the call. Procedures that do not start with a
// link id give none, as do arguments too short to hold one. The reader is a separate one, so
// runCoreCall still decodes the arguments from their start.
std::optional<std::int32_t> linkOfCall(const RpcCall& call)
{
    if (call.procedure == vxi11::kCreateLink || call.procedure == vxi11::kCreateIntrChan ||
        call.procedure == vxi11::kDestroyIntrChan || call.procedure == 0) {
        return std::nullopt;
    }
    XdrReader args(call.arguments);
    const std::int32_t linkId = args.integer();
    return args.failed() ? std::nullopt : std::optional(linkId);
}

CallOutcome runCoreCall(DeviceBank& bank, const CoreConnection& connection, const RpcCall& call,
                        const ServerFaults& faults)
{
    // The null procedure is answered before the faults are looked at, so a ping succeeds even
    // while an error code is forced.
    if (call.procedure == 0) {
        return {rpc::kSuccess, {}, {}};
    }
    // A forced error comes before any decoding: the bank is not touched, and even malformed
    // arguments get this error instead of a garbage-arguments status.
    if (faults.errorCode) {
        return failedResults(call.procedure, *faults.errorCode);
    }
    XdrReader args(call.arguments);
    using Action = DeviceBank::Action;
    switch (call.procedure) {
    case vxi11::kCreateLink:
        return createLink(bank, connection, args, faults);
    case vxi11::kDeviceWrite:
        return write(bank, args);
    case vxi11::kDeviceRead:
        return read(bank, args, faults);
    case vxi11::kDeviceReadStb:
        return readStatusByte(bank, args);
    case vxi11::kDeviceTrigger:
        return act(bank, args, Action::Trigger);
    case vxi11::kDeviceClear:
        return act(bank, args, Action::Clear);
    case vxi11::kDeviceRemote:
        return act(bank, args, Action::Remote);
    case vxi11::kDeviceLocal:
        return act(bank, args, Action::Local);
    case vxi11::kDeviceLock:
        return lock(bank, args, faults);
    case vxi11::kDeviceUnlock: {
        // Unlock carries the link id alone, with no flags or timeouts, so act() does not fit it.
        const std::int32_t linkId = args.integer();
        return args.failed() ? garbage() : errorOnly(bank.unlock(linkId));
    }
    case vxi11::kDeviceEnableSrq:
        return enableServiceRequests(bank, args);
    case vxi11::kDeviceDocmd:
        return docmd(bank, args);
    case vxi11::kDestroyLink: {
        const std::int32_t linkId = args.integer();
        return args.failed() ? garbage() : errorOnly(bank.destroyLink(linkId));
    }
    case vxi11::kCreateIntrChan:
        return createInterruptChannel(bank, connection, args);
    case vxi11::kDestroyIntrChan:
        // This call has no arguments; the connection it arrives on says which channel to drop.
        return errorOnly(bank.detachInterrupts(connection.id));
    default:
        return {rpc::kProcUnavail, {}, {}};
    }
}

// Takes no ServerFaults, so an error code forced on the core channel leaves aborts working.
// Besides the null call, device_abort is the one procedure answered here.
CallOutcome runAbortCall(DeviceBank& bank, const RpcCall& call)
{
    if (call.procedure == 0) {
        return {rpc::kSuccess, {}, {}};
    }
    if (call.procedure != vxi11::kDeviceAbort) {
        return {rpc::kProcUnavail, {}, {}};
    }
    XdrReader args(call.arguments);
    const std::int32_t linkId = args.integer();
    return args.failed() ? garbage() : errorOnly(bank.abort(linkId));
}
