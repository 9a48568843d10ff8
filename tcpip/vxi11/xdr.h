// XDR, the byte order every ONC RPC message is written in: big-endian 4-byte units, opaque
// data and strings as a length and the bytes padded to a multiple of four.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vxi11 {

inline constexpr std::size_t xdrPadded(std::size_t length)
{
    return (length + 3) & ~std::size_t{3};
}

// Appends to a message being built.
class XdrEncoder {
  public:
    explicit XdrEncoder(std::string& out) : m_out(out) {}
    void u32(std::uint32_t value);
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void boolean(bool value) { u32(value ? 1 : 0); }
    // A variable-length opaque or a string: its length, its bytes, zeros to the next unit.
    void opaque(std::string_view bytes);

  private:
    std::string& m_out;
};

// Reads a message that is all there; any read beyond its end fails, and every later read too.
class XdrDecoder {
  public:
    explicit XdrDecoder(std::span<const char> bytes) : m_bytes(bytes) {}
    bool u32(std::uint32_t& value);
    bool i32(std::int32_t& value);
    bool boolean(bool& value);
    // A variable-length opaque of at most `maxLength` bytes (a longer one fails).
    bool opaque(std::string& bytes, std::size_t maxLength);
    // The same, left in place: `bytes` is valid as long as the message is.
    bool opaque(std::string_view& bytes, std::size_t maxLength);
    bool ok() const { return m_ok; }
    std::size_t left() const { return m_bytes.size() - m_at; }

  private:
    std::span<const char> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

std::uint32_t readBigEndian32(const char* bytes);
void writeBigEndian32(char* bytes, std::uint32_t value);

} // namespace vxi11
