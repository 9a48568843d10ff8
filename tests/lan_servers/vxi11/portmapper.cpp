/*
 * Answers portmapper calls, refusing a wrong program or version before it looks at the procedure.
 * A port lookup gives the core or abort port from the caller's `ports`.
 */
#include "portmapper.h"

#include "vxi11_numbers.h"

std::string refusalReply(const RpcCall& call, std::uint32_t program, std::uint32_t version)
{
    if (call.program != program) {
        return acceptedReply(call.xid, rpc::kProgUnavail, {});
    }
    // Tested after the program, since a version means nothing for a program not served here. The
    // lowest and highest versions reported are the same one.
    if (call.version != version) {
        return programMismatchReply(call.xid, version, version);
    }
    return {};
}

std::string portmapperReply(const RpcCall& call, const PortmapperPorts& ports)
{
    if (std::string refused = refusalReply(call, portmap::kProgram, portmap::kVersion);
        !refused.empty()) {
        return refused;
    }
    if (call.procedure == portmap::kNull) {
        return acceptedReply(call.xid, rpc::kSuccess, {});
    }
    if (call.procedure != portmap::kGetPort) {
        return acceptedReply(call.xid, rpc::kProcUnavail, {});
    }
    XdrReader args(call.arguments);
    const std::uint32_t program = args.uint();
    const std::uint32_t version = args.uint();
    const std::uint32_t protocol = args.uint();
    if (args.failed()) {
        return acceptedReply(call.xid, rpc::kGarbageArgs, {});
    }
    // An unknown program still gets a successful reply, with port 0; so does the core program when
    // asked for over UDP.
    std::uint32_t port = 0; // "not registered"
    if (version == vxi11::kProgramVersion && protocol == portmap::kProtocolTcp) {
        if (program == vxi11::kCoreProgram) {
            port = ports.core;
        } else if (program == vxi11::kAbortProgram) {
            port = ports.abort;
        }
    }
    XdrWriter results;
    results.putUint(port);
    return acceptedReply(call.xid, rpc::kSuccess, results.bytes());
}
