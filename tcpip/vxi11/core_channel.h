// The VXI-11 core channel: one link's procedures as typed calls on an RPC connection. Each call
// takes the deadline it must end by; the connection above keeps calls one at a time.
#pragma once

#include "rpc_channel.h"
#include "vxi11_messages.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vxi11 {

struct Link {
    std::uint32_t id = 0; // 0 is a link like any other
    std::uint16_t abortPort = 0;
    std::uint32_t maxRecvSize = 0;
};

// Where device_read's data goes: the caller's memory, or a string that grows by what came.
struct ReadDestination {
    std::span<char> fixed;
    std::string* growing = nullptr;
    std::size_t count = 0; // filled so far
};

class CoreChannel {
  public:
    explicit CoreChannel(std::unique_ptr<TcpStream> stream) : m_rpc(std::move(stream)) {}

    ViStatus createLink(const CreateLinkParms& parms, Link& link, const Deadline& deadline);
    // `accepted`: how much of the data the device took.
    ViStatus write(const WriteParms& parms, std::uint32_t& accepted, const Deadline& deadline,
                   const CallCut* cut);
    // Appends to `into` no more than the request asked for; a longer answer is VI_ERROR_IO.
    ViStatus read(const ReadParms& parms, ReadDestination& into, std::uint32_t& reason,
                  const Deadline& deadline, const CallCut* cut);
    ViStatus readStatusByte(const GenericParms& parms, std::uint8_t& statusByte,
                            const Deadline& deadline, const CallCut* cut);

    // The procedures whose only result is a Device_Error.
    template <typename Parms>
    ViStatus call(CoreProcedure procedure, const Parms& parms, const Deadline& deadline,
                  const CallCut* cut)
    {
        XdrEncoder out(m_rpc.beginCall(kDeviceCore, procedure));
        encode(out, parms);
        return errorResult(deadline, cut);
    }
    ViStatus callWithoutArguments(CoreProcedure procedure, const Deadline& deadline,
                                  const CallCut* cut);
    ViStatus destroyLink(std::uint32_t link, const Deadline& deadline, const CallCut* cut);
    ViStatus unlock(std::uint32_t link, const Deadline& deadline, const CallCut* cut);

    TcpStream& stream() { return m_rpc.stream(); }

  private:
    // Sends the call begun and takes its whole reply: every fixed result is small.
    ViStatus callForResults(std::string& results, const Deadline& deadline, const CallCut* cut);
    ViStatus errorResult(const Deadline& deadline, const CallCut* cut);
    // A reply of an error and, when there is none, one value (an accepted size, a status byte).
    ViStatus errorThenValue(const std::string& results, std::uint32_t& value);
    ViStatus linkOnly(CoreProcedure procedure, std::uint32_t link, const Deadline& deadline,
                      const CallCut* cut);

    RpcChannel m_rpc;
};

} // namespace vxi11
