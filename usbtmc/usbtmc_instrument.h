// One open USBTMC interface through libusb: claiming it, clearing it, and moving messages both
// ways with the abort sequences that keep a time-out from spoiling the session.
#pragma once

#include "btag_sequence.h"
#include "deadline.h"
#include "transport.h"
#include "usbtmc_control.h"
#include "usbtmc_scan.h"
#include "visa_types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct libusb_device_handle;

namespace usbtmc {

class UsbtmcInstrument : public InstrumentConnection {
  public:
    // Claims the interface, then clears the device and reads its capabilities. An interface a
    // kernel driver holds is left to it (VI_ERROR_RSRC_BUSY): detaching the driver would end
    // the session of any program using it.
    static ViStatus open(const UsbtmcInterface& interface,
                         std::unique_ptr<UsbtmcInstrument>& opened);

    ~UsbtmcInstrument() override;
    UsbtmcInstrument(const UsbtmcInstrument&) = delete;
    UsbtmcInstrument& operator=(const UsbtmcInstrument&) = delete;

    InstrumentDescription describe() const override { return m_description; }

    // Each call ends within the I/O time-out, plus a small fixed bound for the abort that a
    // time-out needs.
    ViStatus write(std::string_view bytes, bool endOfMessage,
                   std::chrono::milliseconds timeout) override;

    // Reads up to the END indicator, or maxBytes (VI_SUCCESS_MAX_CNT; the rest stays with the
    // device for the next read).
    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override;

    // INITIATE_CLEAR; then the USB488 requests, where the interface takes them.
    ViStatus clear(std::chrono::milliseconds timeout) override;
    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds timeout) override;
    ViStatus assertTrigger(std::chrono::milliseconds timeout) override;
    ViStatus remote(RemoteRequest request, std::chrono::milliseconds timeout) override;

  private:
    UsbtmcInstrument(libusb_device_handle* handle, const UsbtmcInterface& interface);

    ViStatus claim();
    std::string stringDescriptor(std::uint8_t index) const;
    ViStatus requestAnswer(std::size_t wanted, std::string& data, bool& endOfMessage,
                           const Deadline& deadline);
    ViStatus sendTransfer(std::uint8_t tag, std::span<const std::uint8_t> transfer,
                          const Deadline& deadline);
    // What a failed bulk transfer leaves to do, and its status.
    ViStatus bulkFailed(const char* step, int error, std::uint8_t endpoint, std::uint8_t tag);
    void abortBulkIn(std::uint8_t tag);
    // Whether a transfer that failed with an I/O error did so because the device was unplugged.
    bool deviceGone() const;

    libusb_device_handle* m_handle;
    UsbtmcInterface m_interface;
    bool m_claimed = false;
    // An abort that did not finish, or a halted endpoint, leaves the device's state unknown:
    // the next message starts with a clear, so that its answer is its own.
    bool m_needsClear = false;
    BTagSequence m_tags;
    std::uint8_t m_statusTag = 1; // READ_STATUS_BYTE's own bTag, 2 to 127
    UsbtmcControl m_control;
    InstrumentDescription m_description;
};

} // namespace usbtmc
