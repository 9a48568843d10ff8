// The attributes a VXI-11 session's bus answers: its interface, and the link's device name.
#pragma once

#include "transport.h"

#include <cstdint>
#include <string>

namespace vxi11 {

class Vxi11Attributes final : public BusAttributes {
  public:
    std::uint16_t board = 0;
    std::string deviceName;

    AttributeRead read(ViAttr attribute, void* value) const override;
    bool has(ViAttr attribute) const override;
};

} // namespace vxi11
