// What the emulated USB-serial adapter records of the host's line settings, as the PSTN class
// requests bring them, and the adapter's own queries and commands that let a check see them
// arrive: LINE?, BREAKS?, REQUESTS? and MODEM <dcd> <dsr> <ri>.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// PSTN 1.2, table 17: the line coding as SET_LINE_CODING and GET_LINE_CODING carry it.
struct LineCoding {
    std::uint32_t baud = 0;
    std::uint8_t charFormat = 0; // stop bits: 0 one, 1 one and a half, 2 two
    std::uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t dataBits = 0;   // 5, 6, 7, 8 or 16

    static std::optional<LineCoding> fromBytes(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> toBytes() const;
};

// The modem lines the adapter reports in a SERIAL_STATE notification (PSTN 1.2, table 31).
struct ModemLines {
    bool dcd = false; // bRxCarrier
    bool dsr = false; // bTxCarrier
    bool ri = false;  // bRingSignal

    std::uint16_t serialState() const;
};

class LineState {
  public:
    using Clock = std::chrono::steady_clock;

    void setLineCoding(const LineCoding& coding);
    const LineCoding& lineCoding() const { return m_coding; }
    // SET_CONTROL_LINE_STATE's wValue: D0 DTR, D1 RTS.
    void setControlLines(std::uint16_t value);
    // SEND_BREAK's wValue: a length in ms, 0xFFFF until the next one with 0, 0 to end one.
    void sendBreak(std::uint16_t value, Clock::time_point now);

    // The adapter's own answer to a message, if it is one of its queries: "LINE?" gives
    // "115200 8 N 1 DTR=1 RTS=0", "BREAKS?" "<count> <last length in ms>", "REQUESTS?" how
    // many SET_LINE_CODING and SET_CONTROL_LINE_STATE requests came, e.g. "CODING=3 LINES=2".
    std::optional<std::string> answer(std::string_view message) const;
    static bool isQuery(std::string_view message)
    {
        return LineState{}.answer(message).has_value();
    }
    // "MODEM 1 0 1": the lines to report, if the message is that command.
    static std::optional<ModemLines> modemCommand(std::string_view message);

    // A new host: what the old one set is gone, as on an adapter that lost power.
    void reset() { *this = LineState{}; }

  private:
    LineCoding m_coding;
    bool m_dtr = false;
    bool m_rts = false;
    int m_codingRequests = 0;
    int m_lineRequests = 0;
    int m_breaks = 0;
    std::chrono::milliseconds m_lastBreak{0};
    std::optional<Clock::time_point> m_breakSince; // a break held until told to end
};
