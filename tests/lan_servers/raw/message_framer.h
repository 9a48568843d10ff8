// Cuts the bytes a raw-socket instrument receives into messages: each ends at a line feed
// outside any IEEE 488.2 definite-length block, so "DATA #3100<100 bytes>" arrives whole
// whatever its bytes are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class MessageFramer {
  public:
    // The messages `bytes` completes, without their line feeds (nor a carriage return before).
    std::vector<std::string> feed(std::string_view bytes);
    void reset();

  private:
    std::string m_pending;
    std::size_t m_scanned = 0; // how far m_pending is known to hold no end of message
};
