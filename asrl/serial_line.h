// One session's view of its serial line: the line's own settings (shared with every session
// on it) and the session's (END modes, break length, NUL handling, protocol, termination), read
// and set as VISA's serial attributes. Set under the server's lock: each change sets the tty and
// returns, nothing waits for the line.
#pragma once

#include "attribute_value.h"
#include "serial_port.h"
#include "transport.h"
#include "visa_extended_api.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace asrl {

// What the session alone decides; VISA's defaults.
struct SessionEnds {
    std::uint16_t endIn = VI_ASRL_END_TERMCHAR;
    std::uint16_t endOut = VI_ASRL_END_NONE;
    std::int16_t breakLengthMs = 250;
    bool discardNull = false;
    std::uint16_t protocol = VI_PROT_NORMAL; // VI_PROT_4882_STRS: *STB? and *TRG
    char termChar = '\n';
    bool termCharEnabled = false;
};

class SerialLine {
  public:
    SerialLine(std::shared_ptr<SerialPort> port, std::uint16_t board, std::string node);

    SerialPort& port() const { return *m_port; }
    SessionEnds ends() const;
    void setTermination(char termChar, bool enabled);

    static bool has(ViAttr attribute);
    AttributeRead read(ViAttr attribute, void* value) const;
    ViStatus set(ViAttr attribute, ViAttrState value);

  private:
    ViStatus changeLine(ViAttr attribute, ViAttrState value);
    ViStatus setModemLine(int line, ViAttrState value);
    // A modem line's state, VI_STATE_UNKNOWN where the tty has none to tell (a pty).
    ViInt16 modemLine(int line) const;
    std::uint32_t available() const;

    const std::shared_ptr<SerialPort> m_port;
    const std::uint16_t m_board;
    const std::string m_node;
    mutable std::mutex m_mutex;
    SessionEnds m_ends;
};

// The session's BusAttributes: its serial line, read live.
class SerialAttributes final : public BusAttributes {
  public:
    explicit SerialAttributes(std::shared_ptr<SerialLine> line) : m_line(std::move(line)) {}
    AttributeRead read(ViAttr attribute, void* value) const override
    {
        return m_line->read(attribute, value);
    }
    bool has(ViAttr attribute) const override { return SerialLine::has(attribute); }

  private:
    std::shared_ptr<SerialLine> m_line;
};

} // namespace asrl
