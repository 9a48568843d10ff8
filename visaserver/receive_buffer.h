// Bytes the bus has delivered that no read has taken yet: formatted and raw reads share them.
// Its storage is kept between fills, so a read ahead of megabytes at a time neither allocates
// nor clears memory per fill, and taking from the front moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class ReceiveBuffer {
  public:
    bool empty() const { return m_begin == m_end; }
    std::string_view bytes() const { return {m_storage.data() + m_begin, m_end - m_begin}; }
    // The first `count` bytes are taken.
    void drop(std::size_t count) { m_begin += count; }

    // Everything goes; the storage stays for the next fill.
    void clear()
    {
        m_begin = m_end = 0;
        endAfter = false;
        readAhead = false;
    }
    // As at the start of a session: no bytes, and no message under way.
    void reset()
    {
        clear();
        midMessage = false;
        pace = 0;
    }
    // Room for a fill of up to `size` bytes; what was buffered goes.
    std::span<char> room(std::size_t size)
    {
        clear();
        if (m_storage.size() < size) {
            m_storage.resize(size);
        }
        return {m_storage.data(), size};
    }
    // The fill put `count` bytes into the room.
    void filled(std::size_t count) { m_end = count; }
    // A fill the transport made in memory of its own.
    void assign(std::string bytes)
    {
        m_storage = std::move(bytes);
        m_begin = 0;
        m_end = m_storage.size();
        endAfter = false;
        readAhead = false;
    }

    bool endAfter = false;   // the END indicator came with the last of them
    bool midMessage = false; // the last read stopped before the message's END
    // They came by a read ahead: as far as any caller can tell they are still the device's, so
    // only what drops the device's answer drops them, not a discard of the read buffer.
    bool readAhead = false;
    // Bytes a second the device kept up in this message's last read ahead; 0 until one was
    // timed.
    double pace = 0;
    // The resource's count of dropped output when these bytes came: another session's write or
    // clear makes the device drop the rest of its answer, and these go with it.
    std::uint64_t epoch = 0;

  private:
    std::string m_storage;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};
