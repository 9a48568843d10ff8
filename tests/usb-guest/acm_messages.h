// Splits what arrives on a byte stream into the instrument's messages: each ends at a line feed
// (a carriage return before it dropped), except inside an IEEE 488.2 definite-length block
// ("#<digits><length>" and that many bytes), whose data may hold any byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class MessageSplitter {
  public:
    // The messages the bytes complete, without their line feeds.
    std::vector<std::string> feed(std::string_view bytes);
    void reset() { *this = MessageSplitter{}; }

  private:
    std::string m_message;
    std::size_t m_blockStart = 0; // where '#' is in m_message, when a block's header begins
    bool m_inHeader = false;
    std::size_t m_blockDataLeft = 0; // bytes of a block's data still to come
};
