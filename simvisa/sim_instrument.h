// One simulated instrument: takes written messages, queues the answers and errors they cause.
#pragma once

#include "sim_config.h"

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

    // One write: split into commands at line feeds.
    void receive(std::string_view message);

    // Up to maxChars of the oldest unread answer, if there is one; what does not fit stays
    // at the front for the next read.
    struct Answer {
        std::string text;
        bool complete = true; // the answer's end was taken too
    };
    std::optional<Answer> takeAnswer(std::size_t maxChars);

  private:
    void execute(std::string_view command);
    std::optional<std::string> answer(std::string_view query);
    std::string measure(const Measurement& measurement);
    void queueError(std::string error);

    InstrumentConfig m_config;
    std::chrono::milliseconds m_timeout;
    std::deque<std::string> m_answers;
    std::deque<std::string> m_errors;
    unsigned m_queriesSeen = 0;
    std::uint32_t m_noise;
};
