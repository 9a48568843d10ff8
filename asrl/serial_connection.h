// One session's serial line as the core sees it: writes with the session's END mode, reads
// that end at END, the count or the deadline with what came, flushes, the IEEE 488.2 strings
// for the status byte and the trigger, and the cuts of a close or a viTerminate.
#pragma once

#include "call_cut.h"
#include "deadline.h"
#include "serial_line.h"
#include "transport.h"

#include <memory>

namespace asrl {

class SerialConnection final : public InstrumentConnection {
  public:
    SerialConnection(std::shared_ptr<SerialLine> line, std::string resourceName);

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
    ViStatus flushBusBuffers(ViUInt16 mask, std::chrono::milliseconds timeout) override;
    void interrupt() override;
    bool cancelCall() override;
    void resumeCalls() override;

  private:
    ReadCount readInto(std::span<char> buffer, const descriptor_io::Deadline& deadline);

    std::shared_ptr<SerialLine> m_line;
    std::string m_resourceName;
    descriptor_io::CallCut m_cut;
};

} // namespace asrl
