/*
 * One thread reads the channel and sorts what arrives: service requests go to the sink, and the
 * awaited answer goes to the caller blocked in request(). The two sides meet in m_awaited and
 * m_answer under m_mutex, with m_changed to wake the caller. When the connection ends or the
 * server reports a fatal error, the reader raises the shared lost flag and stops, after which
 * requests fail at once.
 */
#include "hislip_async_channel.h"

#include "hislip_log.h"

#include <sys/socket.h>

namespace tcpip::hislip {

namespace {

// No asynchronous message carries more than a short text or a size; a longer one is read and
// forgotten past this.
constexpr std::size_t kLargestAsyncPayload = 4096;

} // namespace

AsyncChannel::AsyncChannel(std::unique_ptr<Channel> channel, std::atomic<bool>& lost)
    : m_channel(std::move(channel)), m_lost(lost)
{
    // Started in the body, not the initialiser list: m_reader is declared before the mutexes and
    // the other members readLoop uses, which must exist before the thread runs.
    m_reader = std::thread([this] { readLoop(); });
}

AsyncChannel::~AsyncChannel()
{
    // The reader waits without a deadline, so this cut has to come before the join, which might
    // otherwise not return.
    m_stopReading.raiseForGood();
    m_reader.join();
}

void AsyncChannel::readLoop()
{
    const Deadline never(kWaitForever);
    for (;;) {
        const Channel::Received received = m_channel->receiveHeader(never, &m_stopReading);
        // An abort comes from the destructor's cut, so the loop leaves without marking the session
        // lost.
        if (received.status == VI_ERROR_ABORT) {
            return;
        }
        if (received.status != VI_SUCCESS) {
            break; // closed, or no HiSLIP
        }
        const Header& header = received.header;
        Channel::Payload payload = m_channel->receivePayload(
            header.payloadLength, kLargestAsyncPayload, never, &m_stopReading);
        if (payload.status != VI_SUCCESS) {
            if (payload.status == VI_ERROR_ABORT) {
                return;
            }
            break;
        }
        if (header.type == MessageType::FatalError) {
            logServerMessage("FatalError", header.control, payload.bytes);
            break;
        }
        if (header.type == MessageType::Error) {
            logServerMessage("Error", header.control, payload.bytes);
        }
        // The sink is called with this lock held. Once tellRequestsTo(nullptr) has returned, no
        // call into the old sink is still running; a sink that called tellRequestsTo or wake from
        // serviceRequested would deadlock.
        const std::lock_guard<std::mutex> held(m_mutex);
        if (header.type == MessageType::AsyncServiceRequest) {
            if (m_sink != nullptr) {
                m_sink->serviceRequested();
            }
        } else if (m_awaited && header.type == *m_awaited) {
            m_answer = Response{VI_SUCCESS, header, std::move(payload.bytes)};
            m_awaited.reset();
            m_changed.notify_all();
        }
        // Anything else (AsyncInterrupted, an Error the server reports, an answer whose caller
        // gave up, a type this client does not know) is dropped; the session goes on.
    }
    m_lost = true;
    // Taking the mutex before notifying keeps the wake-up from falling between a waiter's test of
    // m_lost and its going to sleep.
    const std::lock_guard<std::mutex> held(m_mutex);
    m_changed.notify_all();
}

AsyncChannel::Response AsyncChannel::request(const Header& request, std::string_view payload,
                                             MessageType answer, const Deadline& deadline,
                                             const CallCut* cut)
{
    const std::lock_guard<std::mutex> turn(m_requestTurn);
    if (m_lost) {
        return {VI_ERROR_CONN_LOST, {}, {}};
    }
    {
        const std::lock_guard<std::mutex> held(m_mutex);
        // Set before sending, since the answer may arrive before send returns and the reader drops
        // a message nobody awaits. The lock is released for the send, so the reader can go on
        // meanwhile.
        m_awaited = answer;
        m_answer.reset();
    }
    const ViStatus sent = m_channel->send(request, payload, deadline, cut);
    std::unique_lock<std::mutex> held(m_mutex);
    if (sent != VI_SUCCESS) {
        m_awaited.reset();
        return {sent, {}, {}};
    }
    const auto done = [&] { return m_answer || m_lost || (cut != nullptr && cut->raised()); };
    if (deadline.endless()) {
        m_changed.wait(held, done);
    } else {
        m_changed.wait_until(held, deadline.end(), done);
    }
    m_awaited.reset();
    // An answer already here wins over a loss or a cut that came at the same time.
    if (m_answer) {
        Response response = std::move(*m_answer);
        m_answer.reset();
        return response;
    }
    if (m_lost) {
        return {VI_ERROR_CONN_LOST, {}, {}};
    }
    return {cut != nullptr && cut->raised() ? VI_ERROR_ABORT : VI_ERROR_TMO, {}, {}};
}

void AsyncChannel::tellRequestsTo(ServiceRequestSink* sink)
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_sink = sink;
}

void AsyncChannel::wake()
{
    const std::lock_guard<std::mutex> held(m_mutex);
    m_changed.notify_all();
}

void AsyncChannel::shutDown()
{
    ::shutdown(m_channel->stream().descriptor(), SHUT_RDWR);
}

} // namespace tcpip::hislip
