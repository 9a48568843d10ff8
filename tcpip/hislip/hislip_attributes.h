// What a HiSLIP session answers of its own attributes: the LAN ones from LanAttributes, the
// HiSLIP ones from the state the connection keeps, since some change while it is open.
#pragma once

#include "lan_attributes.h"
#include "transport.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tcpip::hislip {

// What the connection and its attributes share; the atomics change while the session is open.
struct SessionState {
    LanEndpoint endpoint;                   // the port and the sub-address ("hislip0") always set
    LanSocketOptions options;               // set on both channels alike
    std::uint16_t version = 0;              // agreed, as Initialize carries it (0x0200 for 2.0)
    std::atomic<bool> overlapped{false};    // the mode in force
    std::atomic<bool> overlapWanted{false}; // VI_ATTR_TCPIP_HISLIP_OVERLAP_EN
    std::atomic<std::uint32_t> maximumMessageKb{1024}; // what this client takes, asked for
};

class HislipAttributes final : public LanAttributes {
  public:
    explicit HislipAttributes(std::shared_ptr<const SessionState> state);
    AttributeRead read(ViAttr attribute, void* value) const override;
    bool has(ViAttr attribute) const override;

  private:
    std::shared_ptr<const SessionState> m_state;
};

} // namespace tcpip::hislip
