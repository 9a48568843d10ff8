// One simulated instrument: takes written messages, queues the answers and errors they cause.
#pragma once

#include "sim_config.h"
#include "transport.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

class SimInstrument {
  public:
    SimInstrument(InstrumentConfig config, std::chrono::milliseconds defaultTimeout);

    const InstrumentConfig& config() const { return m_config; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // One write: split into commands at line feeds; with END, the rest is a command too, so a
    // command may come in several writes without END.
    void receive(std::string_view bytes, bool endOfMessage);

    // Up to maxChars of the oldest unread answer, if there is one; what does not fit stays
    // at the front for the next read.
    struct Answer {
        std::string text;
        bool complete = true; // the answer's end was taken too
    };
    std::optional<Answer> takeAnswer(std::size_t maxChars);

    // IEEE 488.2 status byte: bit 2 while the error queue holds an error, bit 4 (MAV) while an
    // answer waits to be read. "*STB?" answers the same.
    std::uint8_t statusByte() const;

    // A trigger, as "*TRG" or the bus's own: latches a reading that "FETC?" then answers.
    void trigger();

    // Device clear: the answers not yet read and the command being received are dropped;
    // the error queue stays.
    void clear();

    // IEEE 488.1 remote/local state as the USB488 requests change it: REN asserted puts the
    // instrument in remote at its next message, local lockout disables its front panel.
    void remote(RemoteRequest request);
    bool inRemote() const { return m_remote; }
    bool lockedOut() const { return m_localLockout; }

  private:
    void execute(std::string_view command);
    std::optional<std::string> answer(std::string_view query);
    std::string measure(const Measurement& measurement);
    void queueError(std::string error);
    void fetch();

    InstrumentConfig m_config;
    std::chrono::milliseconds m_timeout;
    std::string m_receiving; // a command whose end has not come yet
    std::deque<std::string> m_answers;
    std::deque<std::string> m_errors;
    unsigned m_queriesSeen = 0;
    std::optional<std::string> m_triggeredReading;
    bool m_renAsserted = false;
    bool m_remote = false;
    bool m_localLockout = false;
    std::uint32_t m_noise;
};
