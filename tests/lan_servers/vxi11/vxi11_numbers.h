// The numbers of ONC RPC, the portmapper and VXI-11's three programs, as the emulated server
// uses them.
#pragma once

#include <cstdint>

namespace rpc {
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0; // under MSG_DENIED
constexpr std::uint32_t kAuthNone = 0;
enum AcceptStat : std::uint32_t {
    kSuccess = 0,
    kProgUnavail = 1,
    kProgMismatch = 2,
    kProcUnavail = 3,
    kGarbageArgs = 4,
    kSystemErr = 5,
};
constexpr std::uint32_t kLastFragment = 0x80000000U;
} // namespace rpc

namespace portmap {
constexpr std::uint32_t kProgram = 100000;
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kNull = 0;
constexpr std::uint32_t kGetPort = 3;
constexpr std::uint32_t kProtocolTcp = 6;
constexpr std::uint32_t kProtocolUdp = 17;
} // namespace portmap

namespace vxi11 {
constexpr std::uint32_t kCoreProgram = 0x0607AF;
constexpr std::uint32_t kAbortProgram = 0x0607B0;
constexpr std::uint32_t kInterruptProgram = 0x0607B1;
constexpr std::uint32_t kProgramVersion = 1;

enum CoreProcedure : std::uint32_t {
    kCreateLink = 10,
    kDeviceWrite = 11,
    kDeviceRead = 12,
    kDeviceReadStb = 13,
    kDeviceTrigger = 14,
    kDeviceClear = 15,
    kDeviceRemote = 16,
    kDeviceLocal = 17,
    kDeviceLock = 18,
    kDeviceUnlock = 19,
    kDeviceEnableSrq = 20,
    kDeviceDocmd = 22,
    kDestroyLink = 23,
    kCreateIntrChan = 25,
    kDestroyIntrChan = 26,
};
constexpr std::uint32_t kDeviceAbort = 1;    // on the abort channel
constexpr std::uint32_t kDeviceIntrSrq = 30; // on the interrupt channel, one-way

// Device_Flags
constexpr std::uint32_t kWaitLock = 1;
constexpr std::uint32_t kEnd = 8;
constexpr std::uint32_t kTermCharSet = 128;

// The reasons a device_read ended
constexpr std::uint32_t kReasonRequestCount = 1;
constexpr std::uint32_t kReasonTermChar = 2;
constexpr std::uint32_t kReasonEnd = 4;

enum Error : std::uint32_t {
    kNoError = 0,
    kSyntaxError = 1,
    kDeviceNotAccessible = 3,
    kInvalidLinkIdentifier = 4,
    kParameterError = 5,
    kChannelNotEstablished = 6,
    kOperationNotSupported = 8,
    kOutOfResources = 9,
    kDeviceLockedByAnotherLink = 11,
    kNoLockHeldByThisLink = 12,
    kIoTimeout = 15,
    kIoError = 17,
    kInvalidAddress = 21,
    kAbort = 23,
    kChannelAlreadyEstablished = 29,
};

// device_docmd's commands: bytes sent with ATN asserted, and the remote enable line
constexpr std::int32_t kDocmdSendCommand = 0x020000;
constexpr std::int32_t kDocmdRemoteEnable = 0x020003;
} // namespace vxi11
