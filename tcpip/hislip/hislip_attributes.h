// What a HiSLIP session answers of its own attributes (the TCPIP ones and the HiSLIP ones),
// read from the state the connection keeps, since some change while it is open.
#pragma once

#include "transport.h"
#include "visa_extended_api.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tcpip::hislip {

// What the connection and its attributes share; the atomics change while the session is open.
struct SessionState {
    std::uint16_t board = 0;
    std::string hostName; // as the resource name gives it
    std::string address;  // the server's numeric address
    std::uint16_t port = 0;
    std::string subAddress;    // "hislip0"
    std::uint16_t version = 0; // agreed, as Initialize carries it (0x0200 for 2.0)
    std::atomic<bool> noDelay{true};
    std::atomic<bool> keepAlive{false};
    std::atomic<bool> overlapped{false};               // the mode in force
    std::atomic<bool> overlapWanted{false};            // VI_ATTR_TCPIP_HISLIP_OVERLAP_EN
    std::atomic<std::uint32_t> maximumMessageKb{1024}; // what this client takes, asked for
};

class HislipAttributes final : public BusAttributes {
  public:
    explicit HislipAttributes(std::shared_ptr<const SessionState> state) : m_state(std::move(state))
    {
    }
    AttributeRead read(ViAttr attribute, void* value) const override;
    bool has(ViAttr attribute) const override;

  private:
    std::shared_ptr<const SessionState> m_state;
};

// The attributes a program may set on a HiSLIP session.
bool isSettable(ViAttr attribute);

} // namespace tcpip::hislip
