// Whether a message sent to an instrument asks for an answer: it holds an IEEE 488.2 program
// message unit whose header ends in '?'. Strings ("..." and '...') and arbitrary blocks
// (#<n><length>... and #0... to the end) are data, whatever they contain. The message may come
// in pieces; nothing of it is kept but the scanner's state.
#pragma once

#include <cstdint>
#include <string_view>

namespace serve::hislip {

class QueryScanner {
  public:
    void feed(std::string_view bytes);
    // After the message's last piece: did any unit's header end in '?'.
    bool asksForAnswer() const { return m_query || (m_state == State::Header && m_lastIsMark); }
    void reset() { *this = QueryScanner(); }

  private:
    enum class State {
        UnitStart,       // blanks before a header
        Header,          // in a header
        Data,            // past the header: arguments
        String,          // inside a quoted string
        StringQuote,     // just after a quote inside a string: doubled, or the string's end
        BlockDigitCount, // just after '#'
        BlockLength,     // reading the block's length digits
        Block,           // inside a definite-length block
        IndefiniteBlock, // #0: data to the message's end
    };
    void step(char byte);

    State m_state = State::UnitStart;
    bool m_query = false;
    bool m_lastIsMark = false; // the header's last character so far was '?'
    char m_quote = '"';
    unsigned m_digitsLeft = 0;
    std::uint64_t m_blockLeft = 0;
};

} // namespace serve::hislip
