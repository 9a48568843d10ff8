/*
 * Counts each connection's detached thread in and out under one mutex, so that stopAll() can shut
 * the open sockets down and wait for zero.
 */
#include "client_threads.h"

#include <thread>

namespace serve::vxi11srv {

void ClientThreads::spawn(std::unique_ptr<RecordSocket> socket, Body body)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_open.insert(socket.get());
        ++m_running;
    }
    std::thread([this, socket = std::move(socket), body = std::move(body)]() mutable {
        body(*socket);
        body = nullptr; // what the connection held (its sessions) goes before it is counted out
        {
            const std::lock_guard lock(m_mutex);
            // Out of the set before the socket is destroyed, so stopAll() never calls shutdown()
            // on a dead pointer.
            m_open.erase(socket.get());
        }
        socket.reset();
        const std::lock_guard lock(m_mutex);
        --m_running;
        // Notified with the mutex still held, as stopAll() may return, and this object go, once it
        // is free.
        m_done.notify_all();
    }).detach();
}

void ClientThreads::stopAll()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    for (RecordSocket* socket : m_open) {
        socket->shutdown();
    }
    m_done.wait(lock, [this] { return m_running == 0; });
}

} // namespace serve::vxi11srv
