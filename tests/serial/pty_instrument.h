// An emulated serial instrument on the master side of a pseudo terminal: the session opens the
// slave by its path (ASRL/dev/pts/N::INSTR). It answers as EmulatedInstrument, a message being
// what comes up to a line feed, and `*TRG` its trigger; it keeps every byte it was sent, and
// shows the line settings the session made as the kernel holds them (tcgetattr on the master
// gives the slave's termios).
#pragma once

#include "emulated_instrument.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include <termios.h>

class PtyInstrument {
  public:
    explicit PtyInstrument(std::string identity = "BenchTalk,serial instrument,0,1.0\n");
    ~PtyInstrument();
    PtyInstrument(const PtyInstrument&) = delete;
    PtyInstrument& operator=(const PtyInstrument&) = delete;

    const std::string& path() const { return m_path; }
    std::string resourceName() const { return "ASRL" + m_path + "::INSTR"; }

    // The slave's termios as the session left it, and its output rate (BOTHER: any).
    termios line() const;
    unsigned outputRate() const;

    // Every byte the session sent so far.
    std::string received() const;
    // Waits until `count` bytes have come in all, or `timeout`: what came.
    std::string awaitReceived(std::size_t count, std::chrono::milliseconds timeout) const;
    int triggers() const;

    // Bytes straight onto the line, beside the instrument's answers.
    void send(const std::string& bytes);
    // The other side goes away (an adapter unplugged): the slave hangs up.
    void hangUp();
    // Stops answering; what comes is still kept.
    void mute();

  private:
    void serve();
    void onBytes(const char* bytes, std::size_t count);
    void sendAnswers();

    std::string m_path;
    int m_master = -1;
    int m_slaveHeld = -1; // keeps the master readable until the session opens the slave
    int m_stop = -1;      // eventfds: the thread ends; the thread looks again
    int m_poke = -1;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    EmulatedInstrument m_instrument;
    std::string m_received;
    std::string m_message;
    std::string m_toSend;
    int m_triggerCount = 0;
    bool m_muted = false;
    bool m_hangUpWanted = false;
    bool m_hungUp = false;
};
