// What the emulated instrument answers, and the faults it can be told to make: the device side
// of USBTMC, written apart from the host's framing so that the two check each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kGuestIdentity = "BenchTalk,USBTMC guest instrument,GT-0001,1.0\n";

// The answer text "LONG? n" and its kin produce: n bytes, a letter pattern ending in a line feed.
std::string patternText(std::size_t length);

class GuestInstrument {
  public:
    // A whole DEV_DEP_MSG_OUT message (END seen), without its final line feed.
    //   *IDN?          the identity
    //   ECHO? <text>   the text
    //   LONG? n        n bytes in one DEV_DEP_MSG_IN
    //   SPLIT? n       the same, the header only in the first of two transfers
    //   PIECES? n      n bytes in answers of at most 64, END on the last
    //   EMPTYFIRST? t  t, after a zero-length transfer
    //   BADTAG? t      t, under a bTag one past the one requested
    //   anything else  no answer (the host times out)
    void onMessage(std::string_view command);

    bool hasOutput() const { return !m_output.empty(); }

    // The bulk-IN transfers that answer REQUEST_DEV_DEP_MSG_IN(tag, maxSize), in order; an
    // empty one is a zero-length packet. Each transfer that fills its last packet is followed
    // by a zero-length packet.
    std::vector<Bytes> answer(std::uint8_t tag, std::uint32_t maxSize, std::size_t packetSize);

    void clear();

  private:
    enum class Shape { Whole, Split, Pieces, EmptyFirst, BadTag };

    std::string m_output;
    Shape m_shape = Shape::Whole;
};

// Device side of the bulk-OUT pipe: collects transfers into messages and requests.
class BulkOutParser {
  public:
    struct Request {
        std::uint8_t tag;
        std::uint32_t maxSize;
    };
    struct Event {
        std::optional<std::string> message; // a whole message, END seen
        std::optional<Request> request;
    };

    std::vector<Event> feed(const Bytes& transfer);

  private:
    Bytes m_pending;
    std::string m_message;
};
