// RPC record marking on a TCP stream, read side: each record is fragments, each behind a
// 4-byte mark (last-fragment bit, 31-bit length). Reads through a small buffer, and straight
// into the caller's memory for large pieces; a record left part-read by a cut or a time-out
// is where the next read starts, so the stream never loses its place.
#pragma once

#include "tcp_stream.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace vxi11 {

using tcpip::CallCut;
using tcpip::Deadline;
using tcpip::TcpStream;

class RecordReader {
  public:
    explicit RecordReader(TcpStream& stream);

    // Starts the next record, first skipping what is left of one a cut call left behind.
    ViStatus begin(const Deadline& deadline, const CallCut* cut);
    // Exactly `into.size()` bytes of the record: VI_ERROR_IO when it ends first.
    ViStatus read(std::span<char> into, const Deadline& deadline, const CallCut* cut);
    // The rest of the record, when it holds no more than `limit` bytes (VI_ERROR_IO when it
    // says it holds more, before anything is allocated for it).
    ViStatus readRest(std::string& into, std::size_t limit, const Deadline& deadline,
                      const CallCut* cut);
    // Drops the rest of the record, however long it says it is.
    ViStatus skipRest(const Deadline& deadline, const CallCut* cut);

    // From now on the record, marks excluded, may say it holds no more than `limit` bytes: one
    // that says more is VI_ERROR_IO at once, before anything waits for or keeps its bytes.
    ViStatus limitRecord(std::uint64_t limit);

    bool inRecord() const { return m_inRecord; }
    // Bytes of the current record read or skipped so far, marks excluded.
    std::uint64_t consumed() const { return m_consumed; }

  private:
    ViStatus nextFragment(const Deadline& deadline, const CallCut* cut);
    // With the fragment used up: the record ends after its last one, or the next one begins.
    ViStatus stepFragment(const Deadline& deadline, const CallCut* cut);
    // Up to into.size() bytes of the fragment, counted as the record's.
    ViStatus pullFromFragment(std::span<char> into, std::size_t& count, const Deadline& deadline,
                              const CallCut* cut);
    ViStatus pull(std::span<char> into, const Deadline& deadline, const CallCut* cut);
    ViStatus pullSome(std::span<char> into, std::size_t& count, const Deadline& deadline,
                      const CallCut* cut);

    TcpStream& m_stream;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_inRecord = false;
    bool m_lastFragment = false;
    std::uint32_t m_fragmentLeft = 0;
    std::uint64_t m_consumed = 0;
    std::uint64_t m_declared = 0;
    std::uint64_t m_limit = std::numeric_limits<std::uint64_t>::max();
    // A mark part-read when a call was cut.
    char m_mark[4] = {};
    std::size_t m_markHave = 0;
};

} // namespace vxi11
