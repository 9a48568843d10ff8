// The asynchronous channel of a HiSLIP session: a thread of its own reads everything the
// server sends there, since a service request may come at any time, between the answers to the
// session's requests (status, locks, clear, remote/local, sizes), which one caller at a time
// sends and waits for.
#pragma once

#include "hislip_channel.h"
#include "transport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tcpip::hislip {

class AsyncChannel {
  public:
    // Starts reading at once; `lost` is raised (for the whole session) at a FatalError or a
    // closed connection, and then stays.
    AsyncChannel(std::unique_ptr<Channel> channel, std::atomic<bool>& lost);
    ~AsyncChannel();
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;

    struct Response {
        ViStatus status = VI_SUCCESS;
        Header header;
        std::string payload;
    };
    // Sends `request` and waits for the message of type `answer`, by `deadline`; a cut ends
    // the wait (VI_ERROR_ABORT). An answer that comes after its caller gave up is dropped.
    Response request(const Header& request, std::string_view payload, MessageType answer,
                     const Deadline& deadline, const CallCut* cut);

    // Where each AsyncServiceRequest goes (nullptr: nowhere).
    void tellRequestsTo(ServiceRequestSink* sink);
    // A waiting request looks at its cut again (after the cut was raised).
    void wake();
    // Shuts both directions of the connection: the reader ends, as does any wait.
    void shutDown();
    TcpStream& stream() { return m_channel->stream(); }

  private:
    void readLoop();

    std::unique_ptr<Channel> m_channel;
    std::atomic<bool>& m_lost;
    CallCut m_stopReading;
    std::thread m_reader;

    std::mutex m_requestTurn; // one request at a time
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<MessageType> m_awaited; // under m_mutex
    std::optional<Response> m_answer;     // under m_mutex
    ServiceRequestSink* m_sink = nullptr; // under m_mutex
};

} // namespace tcpip::hislip
