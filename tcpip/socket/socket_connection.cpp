#include "socket_connection.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tcpip {

namespace {

// A SOCKET session's attributes: the LAN's, and VI_ATTR_IO_PROT as the session set it.
class SocketAttributes final : public LanAttributes {
  public:
    SocketAttributes(LanEndpoint endpoint, std::shared_ptr<const SocketSettings> settings)
        : LanAttributes(std::move(endpoint),
                        std::shared_ptr<const LanSocketOptions>(settings, &settings->options)),
          m_settings(std::move(settings))
    {
    }
    AttributeRead read(ViAttr attribute, void* value) const override
    {
        if (attribute == VI_ATTR_IO_PROT) {
            return putAttribute<ViUInt16>(value, m_settings->ioProtocol.load());
        }
        return LanAttributes::read(attribute, value);
    }
    bool has(ViAttr attribute) const override
    {
        return attribute == VI_ATTR_IO_PROT || LanAttributes::has(attribute);
    }

  private:
    std::shared_ptr<const SocketSettings> m_settings;
};

// A read ends with what came: the count reached, or the term char seen.
ViStatus endOfRead(bool atTermChar)
{
    return atTermChar ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS_MAX_CNT;
}

// The first bytes a small read asks for; it grows with what comes, never past the count, so a
// read for a large count allocates only what the device sent.
constexpr std::size_t kFirstReadChunk = 64 * 1024;

} // namespace

SocketConnection::SocketConnection(std::unique_ptr<TcpStream> stream, std::string resourceName,
                                   LanEndpoint endpoint)
    : m_stream(std::move(stream)), m_resourceName(std::move(resourceName)),
      m_settings(std::make_shared<SocketSettings>())
{
    m_attributes = std::make_shared<SocketAttributes>(std::move(endpoint), m_settings);
}

InstrumentDescription SocketConnection::describe() const
{
    InstrumentDescription description;
    description.resourceName = m_resourceName;
    // Both go as strings when VI_ATTR_IO_PROT says so; refused here otherwise.
    description.capabilities.statusByte = true;
    description.capabilities.trigger = true;
    description.attributes = m_attributes;
    return description;
}

void SocketConnection::dropWhatHasArrived()
{
    m_kept.clear();
    m_answerDue = false;
    int waiting = 0;
    if (::ioctl(m_stream->descriptor(), FIONREAD, &waiting) != 0 || waiting <= 0) {
        return;
    }
    // Only what is there now: an instrument that streams for ever cannot hold the call.
    std::string discard(static_cast<std::size_t>(waiting), '\0');
    while (waiting > 0) {
        const ssize_t got = ::recv(m_stream->descriptor(), discard.data(),
                                   static_cast<std::size_t>(waiting), MSG_DONTWAIT);
        if (got <= 0) {
            return;
        }
        waiting -= static_cast<int>(got);
    }
}

ViStatus SocketConnection::clear(std::chrono::milliseconds /*timeout*/)
{
    // A raw socket has no device clear on the wire: what the session holds is dropped, and
    // what has already arrived with it, so the next read starts with what comes next.
    dropWhatHasArrived();
    return VI_SUCCESS;
}

ViStatus SocketConnection::queryLine(std::string_view command, std::string& line,
                                     const Deadline& deadline)
{
    // A new query ends the answer left unread, as the device drops it: what is left of that
    // answer must not be read as this one's.
    dropWhatHasArrived();
    const TcpStream::Sent sent = m_stream->send(command, deadline, &m_cut);
    if (sent.status != VI_SUCCESS) {
        return sent.status;
    }
    // A short line; one more than any status byte's digits and a line feed is refused.
    constexpr std::size_t kLongestAnswer = 32;
    line.assign(kLongestAnswer, '\0');
    const ReadCount answer = fill(line, deadline, {'\n', true});
    line.resize(answer.count);
    if (viFailed(answer.status)) {
        return answer.status;
    }
    return answer.status == VI_SUCCESS_TERM_CHAR ? VI_SUCCESS : VI_ERROR_IO;
}

ViStatus SocketConnection::readStatusByte(std::uint8_t& statusByte,
                                          std::chrono::milliseconds timeout)
{
    if (m_settings->ioProtocol != VI_PROT_4882_STRS) {
        return VI_ERROR_NSUP_OPER;
    }
    const Deadline deadline(timeout);
    std::string line;
    const ViStatus status = queryLine("*STB?\n", line, deadline);
    if (status != VI_SUCCESS) {
        return status;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    const char* begin = line.data();
    while (begin != line.data() + line.size() && *begin == '+') {
        ++begin;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(begin, line.data() + line.size(), value);
    if (error != std::errc{} || end != line.data() + line.size() || value > 0xFF || begin == end) {
        return VI_ERROR_IO; // not a status byte
    }
    statusByte = static_cast<std::uint8_t>(value);
    return VI_SUCCESS;
}

ViStatus SocketConnection::assertTrigger(std::chrono::milliseconds timeout)
{
    if (m_settings->ioProtocol != VI_PROT_4882_STRS) {
        return VI_ERROR_NSUP_OPER;
    }
    const Deadline deadline(timeout);
    return m_stream->send(std::string_view("*TRG\n"), deadline, &m_cut).status;
}

ViStatus SocketConnection::write(std::string_view bytes, bool endOfMessage,
                                 std::chrono::milliseconds timeout)
{
    return writeCounted(bytes, endOfMessage, timeout).status;
}

InstrumentConnection::WriteCount SocketConnection::writeCounted(std::string_view bytes,
                                                                bool /*endOfMessage*/,
                                                                std::chrono::milliseconds timeout)
{
    // No END on the wire: the message goes as it is, in one send.
    const Deadline deadline(timeout);
    const TcpStream::Sent sent = m_stream->send(bytes, deadline, &m_cut);
    m_answerDue = sent.count > 0;
    return {sent.status, sent.count};
}

SocketConnection::Step SocketConnection::takeSome(std::span<char> into, const Deadline& deadline,
                                                  const ReadTermination& ends)
{
    Step step;
    if (!m_kept.empty()) {
        step.count = std::min(into.size(), m_kept.size());
        std::memcpy(into.data(), m_kept.data(), step.count);
        m_kept.erase(0, step.count);
    } else {
        const TcpStream::Received received = m_answerDue
                                                 ? m_stream->receiveAnswer(into, deadline, &m_cut)
                                                 : m_stream->receiveSome(into, deadline, &m_cut);
        m_answerDue = false;
        step.status = received.status;
        step.count = received.count;
    }
    if (!ends.termCharEnabled || step.count == 0) {
        return step;
    }
    const char* const begin = into.data();
    const char* const at = static_cast<const char*>(std::memchr(begin, ends.termChar, step.count));
    if (at == nullptr) {
        return step;
    }
    const std::size_t through = static_cast<std::size_t>(at - begin) + 1;
    m_kept.insert(0, begin + through, step.count - through);
    step.count = through;
    step.atTermChar = true;
    return step;
}

InstrumentConnection::ReadCount
SocketConnection::fill(std::span<char> into, const Deadline& deadline, const ReadTermination& ends)
{
    ReadCount filled;
    while (filled.count < into.size()) {
        const Step step = takeSome(into.subspan(filled.count), deadline, ends);
        filled.count += step.count;
        if (viFailed(step.status)) {
            filled.status = step.status;
            return filled;
        }
        if (step.atTermChar) {
            filled.status = endOfRead(true);
            return filled;
        }
    }
    filled.status = endOfRead(false);
    return filled;
}

InstrumentConnection::ReadCount SocketConnection::readInto(std::span<char> buffer,
                                                           std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    return fill(buffer, deadline, termination());
}

InstrumentConnection::ReadResult SocketConnection::read(std::size_t maxBytes,
                                                        std::chrono::milliseconds timeout)
{
    const Deadline deadline(timeout);
    const ReadTermination ends = termination();
    ReadResult result;
    std::size_t filled = 0;
    result.status = endOfRead(false);
    while (filled < maxBytes) {
        if (filled == result.data.size()) {
            const std::size_t grown = std::max(kFirstReadChunk, 2 * result.data.size());
            result.data.resize(std::min(maxBytes, grown));
        }
        const Step step = takeSome(std::span<char>(result.data).subspan(filled), deadline, ends);
        filled += step.count;
        if (viFailed(step.status) || step.atTermChar) {
            result.status = viFailed(step.status) ? step.status : endOfRead(true);
            break;
        }
    }
    result.data.resize(filled);
    return result;
}

void SocketConnection::setReadTermination(const ReadTermination& termination)
{
    m_termChar = termination.termChar;
    m_termCharEnabled = termination.termCharEnabled;
}

ViStatus SocketConnection::setBusAttribute(ViAttr attribute, ViAttrState value)
{
    if (const std::optional<ViStatus> set =
            setLanSocketOption(*m_stream, m_settings->options, attribute, value)) {
        return *set;
    }
    if (attribute == VI_ATTR_IO_PROT) {
        if (value != VI_PROT_NORMAL && value != VI_PROT_4882_STRS) {
            return VI_ERROR_NSUP_ATTR_STATE;
        }
        m_settings->ioProtocol = static_cast<ViUInt16>(value);
        return VI_SUCCESS;
    }
    return VI_ERROR_ATTR_READONLY;
}

void SocketConnection::interrupt()
{
    m_cut.raiseForGood();
}

bool SocketConnection::cancelCall()
{
    m_cut.raise();
    return true;
}

void SocketConnection::resumeCalls()
{
    m_cut.lower();
}

} // namespace tcpip
