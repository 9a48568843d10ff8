/*
 * Runs one device_abort exchange: connects if there is no working channel, sends the link's id and
 * turns the error in the reply into a VISA status. The channel is kept for later aborts.
 */
#include "abort_channel.h"

#include "vxi11_errors.h"
#include "vxi11_messages.h"

namespace vxi11 {

ViStatus AbortChannel::abort(std::uint32_t link, const Deadline& deadline)
{
    if (m_port == 0) {
        return VI_ERROR_NSUP_OPER;
    }
    // Held through connection, call and reply, so two aborts never mix their messages on the one
    // channel.
    const std::lock_guard lock(m_mutex);
    if (!m_rpc || m_rpc->broken()) {
        TcpStream::Connected connected = TcpStream::connect(m_host, m_port, deadline, nullptr);
        if (connected.status != VI_SUCCESS) {
            return connected.status;
        }
        m_rpc = std::make_unique<RpcChannel>(std::move(connected.stream));
    }
    XdrEncoder out(m_rpc->beginCall(kDeviceAsync, kDeviceAbort));
    out.u32(link);
    if (const ViStatus status = m_rpc->call(deadline, nullptr); status != VI_SUCCESS) {
        return status;
    }
    std::string results;
    if (const ViStatus status = m_rpc->readResults(results, 16, deadline, nullptr);
        status != VI_SUCCESS) {
        return status;
    }
    XdrDecoder in(results);
    std::int32_t error = 0;
    // Results too short to hold an error code count as VI_ERROR_IO.
    return in.i32(error) ? statusOfDeviceError(error) : VI_ERROR_IO;
}

} // namespace vxi11
