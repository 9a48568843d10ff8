// The interrupt channel's client: the server connects to the address create_intr_chan names
// and sends device_intr_srq there, one-way (no reply is awaited or read).
#pragma once

#include "device_bank.h"

#include <cstdint>
#include <memory>
#include <mutex>

class InterruptChannel : public InterruptSink {
  public:
    // Null when nothing accepts at address:port (IPv4, host order) within a second.
    static std::shared_ptr<InterruptChannel> connect(std::uint32_t address, std::uint16_t port);
    ~InterruptChannel() override;

    void sendServiceRequest(const std::string& handle, bool truncated) override;

  private:
    explicit InterruptChannel(int socket) : m_socket(socket) {}

    std::mutex m_mutex;
    int m_socket;
    std::uint32_t m_nextXid = 1;
};
