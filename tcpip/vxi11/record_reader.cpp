/*
 * Turns a byte stream into records by tracking how much of the current fragment is left. begin()
 * opens a record through nextFragment(), and the reading methods take bytes through
 * pullFromFragment() and pullSome(), going on to stepFragment() when a fragment is used up.
 * Position, counters and a part-read mark live in the object, so a call that was cut can be
 * followed by another begin(). Bytes already buffered are handed out before the stream is asked
 * for more.
 */
#include "record_reader.h"

#include "xdr.h"

#include <algorithm>
#include <cstring>

namespace vxi11 {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::uint32_t kLastFragment = 0x80000000u;

} // namespace

RecordReader::RecordReader(TcpStream& stream) : m_stream(stream), m_buffer(kBufferSize) {}

ViStatus RecordReader::pullSome(std::span<char> into, std::size_t& count, const Deadline& deadline,
                                const CallCut* cut)
{
    // May give fewer bytes than asked; callers loop. Skipping this step while bytes are buffered
    // would deliver later data first.
    if (m_begin < m_end) {
        count = std::min(into.size(), m_end - m_begin);
        std::memcpy(into.data(), m_buffer.data() + m_begin, count);
        m_begin += count;
        return VI_SUCCESS;
    }
    // A large piece goes straight where it belongs; a small one fills the buffer first, so
    // the marks and headers that follow it need no system call of their own.
    if (into.size() >= m_buffer.size()) {
        const TcpStream::Received got = m_stream.receiveSome(into, deadline, cut);
        count = got.count;
        return got.status;
    }
    const TcpStream::Received got = m_stream.receiveSome(m_buffer, deadline, cut);
    if (got.status != VI_SUCCESS) {
        count = 0;
        return got.status;
    }
    // The buffer was empty, so it is refilled from the start, and the call below takes its bytes
    // from there.
    m_begin = 0;
    m_end = got.count;
    return pullSome(into, count, deadline, cut);
}

ViStatus RecordReader::pull(std::span<char> into, const Deadline& deadline, const CallCut* cut)
{
    while (!into.empty()) {
        std::size_t count = 0;
        if (const ViStatus status = pullSome(into, count, deadline, cut); status != VI_SUCCESS) {
            return status;
        }
        into = into.subspan(count);
    }
    return VI_SUCCESS;
}

ViStatus RecordReader::nextFragment(const Deadline& deadline, const CallCut* cut)
{
    // The count survives a failed call: cut after three bytes of a mark, the next call asks for
    // just the fourth.
    while (m_markHave < sizeof m_mark) {
        std::size_t count = 0;
        const ViStatus status = pullSome(
            std::span<char>(m_mark + m_markHave, sizeof m_mark - m_markHave), count, deadline, cut);
        if (status != VI_SUCCESS) {
            return status;
        }
        m_markHave += count;
    }
    m_markHave = 0;
    // A mark of 0x80000010 is a last fragment of 16 bytes. Zero-length fragments are accepted too.
    const std::uint32_t mark = readBigEndian32(m_mark);
    m_lastFragment = (mark & kLastFragment) != 0;
    m_fragmentLeft = mark & ~kLastFragment;
    m_inRecord = true;
    m_declared += m_fragmentLeft;
    return m_declared > m_limit ? VI_ERROR_IO : VI_SUCCESS;
}

ViStatus RecordReader::stepFragment(const Deadline& deadline, const CallCut* cut)
{
    if (m_lastFragment) {
        m_inRecord = false;
        return VI_SUCCESS;
    }
    return nextFragment(deadline, cut);
}

ViStatus RecordReader::pullFromFragment(std::span<char> into, std::size_t& count,
                                        const Deadline& deadline, const CallCut* cut)
{
    // Never past the fragment's end, or a direct read would swallow the next mark as data.
    const std::size_t piece = std::min<std::size_t>(into.size(), m_fragmentLeft);
    if (const ViStatus status = pullSome(into.first(piece), count, deadline, cut);
        status != VI_SUCCESS) {
        return status;
    }
    m_fragmentLeft -= static_cast<std::uint32_t>(count);
    m_consumed += count;
    return VI_SUCCESS;
}

ViStatus RecordReader::begin(const Deadline& deadline, const CallCut* cut)
{
    if (m_inRecord) {
        if (const ViStatus status = skipRest(deadline, cut); status != VI_SUCCESS) {
            return status;
        }
    }
    // Reset only after the skip, which still updates these counts for the old record.
    m_consumed = 0;
    m_declared = 0;
    m_limit = std::numeric_limits<std::uint64_t>::max();
    return nextFragment(deadline, cut);
}

ViStatus RecordReader::limitRecord(std::uint64_t limit)
{
    m_limit = limit;
    // Covers the marks already read; nextFragment() checks later ones. With a limit of 100,
    // fragments of 60 and 50 fail at the second mark, when the sum reaches 110.
    return m_declared > m_limit ? VI_ERROR_IO : VI_SUCCESS;
}

ViStatus RecordReader::read(std::span<char> into, const Deadline& deadline, const CallCut* cut)
{
    // Stops as soon as `into` is full, even at the record's last byte: inRecord() stays true until
    // a later call steps past the fragment.
    while (!into.empty()) {
        if (!m_inRecord) {
            return VI_ERROR_IO;
        }
        if (m_fragmentLeft == 0) {
            // A record that ends here ends before what it must hold: the check above fails.
            if (const ViStatus status = stepFragment(deadline, cut); status != VI_SUCCESS) {
                return status;
            }
            continue;
        }
        std::size_t count = 0;
        if (const ViStatus status = pullFromFragment(into, count, deadline, cut);
            status != VI_SUCCESS) {
            return status;
        }
        into = into.subspan(count);
    }
    return VI_SUCCESS;
}

ViStatus RecordReader::readRest(std::string& into, std::size_t limit, const Deadline& deadline,
                                const CallCut* cut)
{
    into.clear();
    while (m_inRecord) {
        if (m_fragmentLeft == 0) {
            if (const ViStatus status = stepFragment(deadline, cut); status != VI_SUCCESS) {
                return status;
            }
            continue;
        }
        // `into` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 16 and 12
        // bytes held, a fragment of 8 is refused; a limit of 0 lets only empty fragments through.
        if (m_fragmentLeft > limit - into.size()) {
            return VI_ERROR_IO;
        }
        const std::size_t at = into.size();
        // If the read below fails, the tail is only partly filled, so `into` is of use only on
        // VI_SUCCESS.
        into.resize(at + m_fragmentLeft);
        const ViStatus status = read(std::span<char>(into).subspan(at), deadline, cut);
        if (status != VI_SUCCESS) {
            return status;
        }
    }
    return VI_SUCCESS;
}

ViStatus RecordReader::skipRest(const Deadline& deadline, const CallCut* cut)
{
    char scratch[4096];
    while (m_inRecord) {
        if (m_fragmentLeft == 0) {
            if (const ViStatus status = stepFragment(deadline, cut); status != VI_SUCCESS) {
                return status;
            }
            continue;
        }
        std::size_t count = 0;
        // Each piece is counted off as it is dropped, so a skip that was cut resumes where it
        // stopped.
        if (const ViStatus status = pullFromFragment(scratch, count, deadline, cut);
            status != VI_SUCCESS) {
            return status;
        }
    }
    return VI_SUCCESS;
}

} // namespace vxi11
