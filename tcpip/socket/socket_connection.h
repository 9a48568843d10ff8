// One open raw-socket session (TCPIP::host::port::SOCKET): messages as bytes on one TCP
// connection, with no END on the wire, so a read ends at the session's term char (when
// enabled), at its count or at its time-out with what came.
#pragma once

#include "lan_attributes.h"
#include "tcp_stream.h"
#include "transport.h"

#include <atomic>
#include <memory>
#include <string>

namespace tcpip {

// What a SOCKET session's attributes and its connection share: the socket options and
// VI_ATTR_IO_PROT, which says whether the status byte and the trigger go as IEEE 488.2 strings.
struct SocketSettings {
    LanSocketOptions options;
    std::atomic<ViUInt16> ioProtocol{VI_PROT_NORMAL};
};

class SocketConnection final : public InstrumentConnection {
  public:
    SocketConnection(std::unique_ptr<TcpStream> stream, std::string resourceName,
                     LanEndpoint endpoint);

    InstrumentDescription describe() const override;
    ViStatus clear(std::chrono::milliseconds timeout) override;
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override;
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, bool endOfMessage,
                   std::chrono::milliseconds timeout) override;
    WriteCount writeCounted(std::string_view bytes, bool endOfMessage,
                            std::chrono::milliseconds timeout) override;
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override;
    ReadCount readInto(std::span<char> buffer, std::chrono::milliseconds timeout) override;
    void setReadTermination(const ReadTermination& termination) override;
    ViStatus setBusAttribute(ViAttr attribute, ViAttrState value) override;
    void interrupt() override;
    bool cancelCall() override;
    void resumeCalls() override;

  private:
    // One step of a read: what is kept from before, or else what one receive brings, into
    // `into`; stops after the term char when it is enabled, keeping what followed it.
    struct Step {
        ViStatus status = VI_SUCCESS;
        std::size_t count = 0;
        bool atTermChar = false;
    };
    Step takeSome(std::span<char> into, const Deadline& deadline, const ReadTermination& ends);
    // Fills `into` by steps: VI_SUCCESS_TERM_CHAR, VI_SUCCESS_MAX_CNT, or the failure with
    // the count that came before it.
    ReadCount fill(std::span<char> into, const Deadline& deadline, const ReadTermination& ends);
    ReadTermination termination() const { return {m_termChar, m_termCharEnabled}; }
    // Drops what the session holds and what has arrived in the socket until now.
    void dropWhatHasArrived();
    // The answer to an IEEE 488.2 query such as *STB?, up to its line feed.
    ViStatus queryLine(std::string_view command, std::string& line, const Deadline& deadline);

    std::unique_ptr<TcpStream> m_stream;
    descriptor_io::CallCut m_cut;
    std::string m_resourceName;
    std::shared_ptr<SocketSettings> m_settings;
    std::shared_ptr<const BusAttributes> m_attributes;
    std::atomic<char> m_termChar{'\n'};
    std::atomic<bool> m_termCharEnabled{false};
    std::string m_kept; // received after a term char, for the next read
    // A message went out and nothing has come back since: the next receive is for its answer
    // (TcpStream::receiveAnswer).
    bool m_answerDue = false;
};

} // namespace tcpip
