// The VXI-11 procedures' numbers, arguments and results, as XDR: apart from any I/O, so a table
// of byte strings can check them.
#pragma once

#include "xdr.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vxi11 {

enum CoreProcedure : std::uint32_t {
    CreateLink = 10,
    DeviceWrite = 11,
    DeviceRead = 12,
    DeviceReadStb = 13,
    DeviceTrigger = 14,
    DeviceClear = 15,
    DeviceRemote = 16,
    DeviceLocal = 17,
    DeviceLock = 18,
    DeviceUnlock = 19,
    DeviceEnableSrq = 20,
    DeviceDocmd = 22,
    DestroyLink = 23,
    CreateIntrChan = 25,
    DestroyIntrChan = 26,
};
inline constexpr std::uint32_t kNullProcedure = 0;  // every program's: answered with nothing
inline constexpr std::uint32_t kDeviceAbort = 1;    // on the abort channel
inline constexpr std::uint32_t kDeviceIntrSrq = 30; // on the interrupt channel
inline constexpr std::uint32_t kPortmapGetPort = 3;

// Device_Flags
inline constexpr std::uint32_t kWaitLock = 0x01;
inline constexpr std::uint32_t kEnd = 0x08;
inline constexpr std::uint32_t kTermCharSet = 0x80;
// Device_ReadResp's reason bits
inline constexpr std::uint32_t kReasonRequestCount = 0x01;
inline constexpr std::uint32_t kReasonTermChar = 0x02;
inline constexpr std::uint32_t kReasonEnd = 0x04;

inline constexpr std::uint32_t kIpProtocolTcp = 6;
inline constexpr std::uint32_t kIpProtocolUdp = 17;
// The longest handle device_enable_srq takes.
inline constexpr std::size_t kMaxSrqHandle = 40;

struct CreateLinkParms {
    std::int32_t clientId = 0;
    bool lockDevice = false;
    std::uint32_t lockTimeout = 0;
    std::string_view device;
};
struct CreateLinkResp {
    std::int32_t error = 0;
    std::uint32_t link = 0;
    std::uint32_t abortPort = 0;
    std::uint32_t maxRecvSize = 0;
};
struct WriteParms {
    std::uint32_t link = 0;
    std::uint32_t ioTimeout = 0;
    std::uint32_t lockTimeout = 0;
    std::uint32_t flags = 0;
    std::string_view data;
};
struct ReadParms {
    std::uint32_t link = 0;
    std::uint32_t requestSize = 0;
    std::uint32_t ioTimeout = 0;
    std::uint32_t lockTimeout = 0;
    std::uint32_t flags = 0;
    char termChar = 0;
};
// What device_readstb, _trigger, _clear, _remote and _local take.
struct GenericParms {
    std::uint32_t link = 0;
    std::uint32_t flags = 0;
    std::uint32_t lockTimeout = 0;
    std::uint32_t ioTimeout = 0;
};
struct LockParms {
    std::uint32_t link = 0;
    std::uint32_t flags = 0;
    std::uint32_t lockTimeout = 0;
};
struct EnableSrqParms {
    std::uint32_t link = 0;
    bool enable = false;
    std::string_view handle;
};
// create_intr_chan's Device_RemoteFunc: where the device calls back, over TCP. The port is a
// whole unit on the wire, so a server can tell one beyond 16 bits.
struct RemoteFunc {
    std::uint32_t hostAddress = 0; // IPv4, host order
    std::uint32_t hostPort = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t family = 0; // 0 TCP, 1 UDP
};

void encode(XdrEncoder& out, const CreateLinkParms& parms);
void encode(XdrEncoder& out, const WriteParms& parms);
void encode(XdrEncoder& out, const ReadParms& parms);
void encode(XdrEncoder& out, const GenericParms& parms);
void encode(XdrEncoder& out, const LockParms& parms);
void encode(XdrEncoder& out, const EnableSrqParms& parms);
void encode(XdrEncoder& out, const RemoteFunc& parms);
// The portmapper's mapping (GETPORT, SET, UNSET).
struct PortMapping {
    std::uint32_t program = 0;
    std::uint32_t version = 0;
    std::uint32_t protocol = 0;
    std::uint32_t port = 0;
};

// The portmapper's mapping, as GETPORT takes it (its port unused).
void encodeGetPort(XdrEncoder& out, std::uint32_t program, std::uint32_t version,
                   std::uint32_t protocol);

bool decode(XdrDecoder& in, CreateLinkResp& resp);

} // namespace vxi11
