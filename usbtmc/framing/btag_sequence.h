// The bTag a host gives each transfer: 1 to 255, never 0, wrapping past 255 to 1.
#pragma once

#include <cstdint>

namespace usbtmc {

class BTagSequence {
  public:
    std::uint8_t next()
    {
        const std::uint8_t tag = m_next;
        m_next = tag == 255 ? 1 : static_cast<std::uint8_t>(tag + 1);
        return tag;
    }

  private:
    std::uint8_t m_next = 1;
};

} // namespace usbtmc
