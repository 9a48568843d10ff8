// The library under test as a VISA client sees it: BenchTalk's VISA library loaded by the
// system's loader (dlopen, every operation by its standard name), and a session on one emulated
// serial instrument.
#pragma once

#include "all_operations.h"
#include "pty_instrument.h"
#include "visa_extended_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

struct Read {
    ViStatus status;
    std::string data;
};

class SerialSession : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    const AllOperations& visa() const { return m_visa; }

    // Opens the instrument's pty (another name may be given), with a short time-out.
    ViSession open(const std::string& name = {});

    ViStatus write(ViSession session, std::string_view bytes);
    Read read(ViSession session, ViUInt32 count);
    ViStatus set(ViSession session, ViAttr attribute, ViAttrState value);
    // Any attribute up to 32 bits wide, read into a zeroed slot (so the width shows).
    std::int64_t get(ViSession session, ViAttr attribute, ViStatus* status = nullptr);
    std::int16_t getSigned16(ViSession session, ViAttr attribute);

    AllOperations m_visa;
    ViSession m_rm = VI_NULL;
    std::unique_ptr<PtyInstrument> m_instrument;
};

using Clock = std::chrono::steady_clock;

inline long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}
