// One simulated instrument: takes written messages, queues the answers and errors they cause,
// and keeps the IEEE 488.2 status registers, raising a service request as they say. Called one
// call at a time (the core's I/O turn), except watch and unwatch, from any thread; with an
// opc_delay_ms an *OPC completes on a thread of the instrument's own.
#pragma once

#include "sim_config.h"
#include "transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class SimInstrument {
  public:
    SimInstrument(InstrumentConfig config, std::chrono::milliseconds defaultTimeout);
    SimInstrument(const SimInstrument&) = delete;
    SimInstrument& operator=(const SimInstrument&) = delete;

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

    // IEEE 488.2 status byte as a serial poll reads it: bit 2 while the error queue holds an
    // error, bit 4 (MAV) while an answer waits, bit 5 (ESB) while an enabled standard event is
    // set, bit 6 (RQS) while a service request is pending; the poll ends the request.
    std::uint8_t serialPoll();

    // Each service request raised from now on is told to the sink (at once, under this
    // instrument's lock), until it is unwatched.
    void watch(ServiceRequestSink* sink);
    void unwatch(ServiceRequestSink* sink);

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
    using Held = std::unique_lock<std::mutex>;
    Held guard();
    void execute(std::string_view command);
    static bool mayBeCommonCommand(std::string_view command);
    bool commonCommand(std::string_view command);
    std::uint8_t summary() const; // the status byte without bit 6
    // After anything that may change the status: a new reason to request service raises one;
    // with none left a pending request ends.
    void updateStatus();
    void completeOperations(std::stop_token stop);
    std::optional<std::string> answer(std::string_view query);
    std::string measure(const Measurement& measurement);
    void queueError(std::string error);
    void fetch();
    void latchReading();

    InstrumentConfig m_config;
    std::chrono::milliseconds m_timeout;
    std::string m_receiving; // a command whose end has not come yet
    std::deque<std::string> m_answers;
    std::size_t m_frontTaken = 0; // of the front answer, already read
    std::deque<std::string> m_errors;
    unsigned m_queriesSeen = 0;
    std::optional<std::string> m_triggeredReading;
    bool m_renAsserted = false;
    bool m_remote = false;
    bool m_localLockout = false;
    std::uint32_t m_noise;

    // IEEE 488.2 registers.
    std::uint8_t m_serviceEnable = 0; // *SRE
    std::uint8_t m_eventEnable = 0;   // *ESE
    std::uint8_t m_eventStatus = 0;   // *ESR?, cleared when read
    bool m_requestPending = false;    // RQS
    bool m_requestReason = false;     // the status byte had an enabled bit at the last update
    std::mutex m_watchMutex;
    std::vector<ServiceRequestSink*> m_watchers;                          // under m_watchMutex
    std::optional<std::chrono::steady_clock::time_point> m_completionDue; // of a pending *OPC

    mutable std::mutex m_mutex; // everything else above, where a thread completes *OPC
    std::condition_variable_any m_completionChanged;
    std::jthread m_completer; // started at the first delayed *OPC; stops first
};
