// One open USBTMC interface: claiming it, clearing it, and moving messages both ways with the
// abort sequences that keep a time-out from spoiling the session.
#pragma once

#include "btag_sequence.h"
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
    // Claims the interface, detaching the kernel's driver when it holds it, then clears the
    // device and reads its capabilities.
    static ViStatus open(const UsbtmcInterface& interface,
                         std::unique_ptr<UsbtmcInstrument>& opened);

    // Releases the interface and gives it back to the kernel's driver if it had it.
    ~UsbtmcInstrument() override;
    UsbtmcInstrument(const UsbtmcInstrument&) = delete;
    UsbtmcInstrument& operator=(const UsbtmcInstrument&) = delete;

    ViStatus write(std::string_view bytes, bool endOfMessage) override;

    // Reads up to the END indicator, or maxBytes (VI_SUCCESS_MAX_CNT; the rest stays with the
    // device for the next read).
    ReadResult read(std::size_t maxBytes) override;

  private:
    UsbtmcInstrument(libusb_device_handle* handle, const UsbtmcInterface& interface);

    ViStatus claim();
    ViStatus requestAnswer(std::size_t wanted, std::string& data, bool& endOfMessage);
    ViStatus sendTransfer(std::uint8_t tag, std::span<const std::uint8_t> transfer);
    int receiveTransfer(std::span<std::uint8_t> buffer, int& received);

    libusb_device_handle* m_handle;
    UsbtmcInterface m_interface;
    bool m_reattachKernelDriver = false;
    bool m_claimed = false;
    BTagSequence m_tags;
    UsbtmcControl m_control;
};

} // namespace usbtmc
