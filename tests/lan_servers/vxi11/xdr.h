// XDR encoding (big-endian 4-byte units, opaque data padded to 4) for the emulated VXI-11 server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class XdrWriter {
  public:
    void putUint(std::uint32_t value);
    void putInt(std::int32_t value) { putUint(static_cast<std::uint32_t>(value)); }
    void putBool(bool value) { putUint(value ? 1 : 0); }
    // Variable-length opaque data or a string: its length, the bytes, zeros to the next unit.
    void putOpaque(std::string_view bytes);
    void putRaw(std::string_view bytes) { m_bytes.append(bytes); }

    const std::string& bytes() const { return m_bytes; }
    std::string take() { return std::move(m_bytes); }

  private:
    std::string m_bytes;
};

// Reads what an XdrWriter wrote; any read past the end or an opaque longer than its bound
// leaves the reader failed, so one check after decoding a call's arguments is enough.
class XdrReader {
  public:
    explicit XdrReader(std::string_view bytes) : m_bytes(bytes) {}

    std::uint32_t uint();
    std::int32_t integer() { return static_cast<std::int32_t>(uint()); }
    bool boolean() { return uint() != 0; }
    std::string opaque(std::size_t maxLength = SIZE_MAX);

    bool failed() const { return m_failed; }
    std::size_t left() const { return m_bytes.size(); }
    std::string_view rest() const { return m_bytes; }

  private:
    std::string_view m_bytes;
    bool m_failed = false;
};
