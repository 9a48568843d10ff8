// The formatted-I/O buffers on the simulated library where the contract cannot say it for every
// instrument: what viScanf leaves in the read buffer stays there, or goes when the read buffer
// is flushed on every access; what a failed flush held does not start the next message.
#include "all_operations.h"
#include "sim_harness.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <string>

namespace {

constexpr const char* kInstrument = "USB0::0x5A5A::0x00BB::BUF0001::INSTR";
constexpr const char* kIdentity = "Brightbench Labs,SIM-100,BUF0001,1.0\n";

const AllOperations& visa()
{
    static AllOperations loaded;
    if (loaded.handle == nullptr && !loaded.load(BENCHTALK_SIMULATED_LIBRARY)) {
        ADD_FAILURE() << dlerror();
    }
    return loaded;
}

ViStatus scanf(ViSession vi, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const ViStatus status = visa().viVScanf(vi, format, args);
    va_end(args);
    return status;
}

struct ReadModeRow {
    const char* name;
    ViUInt16 mode;
    const char* rest; // what the next read gets; "" when it times out
};

TEST(FormattedBuffers, WhatScanfLeavesStaysUnlessTheReadBufferIsFlushedOnAccess)
{
    SimHarness harness("buffers");
    harness.configure(std::string("instrument ") + kInstrument + "\n");
    ViSession rm = VI_NULL;
    ASSERT_EQ(visa().viOpenDefaultRM(&rm), VI_SUCCESS);
    ViSession vi = VI_NULL;
    ASSERT_EQ(visa().viOpen(rm, kInstrument, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 30), VI_SUCCESS);
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TERMCHAR, ','), VI_SUCCESS);
    ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    const std::string identity = kIdentity;
    const ReadModeRow rows[] = {
        {"kept", VI_FLUSH_DISABLE, "SIM-100,"},
        {"flushed on access", VI_FLUSH_ON_ACCESS, ""},
    };
    for (const ReadModeRow& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(visa().viSetAttribute(vi, VI_ATTR_RD_BUF_OPER_MODE, row.mode), VI_SUCCESS);
        const std::string command = "*IDN?\n";
        ViUInt32 count = 0;
        ASSERT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>(command.data()),
                                 static_cast<ViUInt32>(command.size()), &count),
                  VI_SUCCESS);
        std::array<char, 256> text{};
        ASSERT_EQ(scanf(vi, "%t", text.data()), VI_SUCCESS_TERM_CHAR);
        EXPECT_EQ(std::string(text.data()), identity.substr(0, identity.find(',') + 1));
        std::array<ViUInt8, 256> rest{};
        const ViStatus next = visa().viBufRead(vi, rest.data(), rest.size(), &count);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.data()), count), row.rest);
        EXPECT_EQ(statusName(next), *row.rest ? "VI_SUCCESS_TERM_CHAR" : "VI_ERROR_TMO");
        ASSERT_EQ(visa().viClear(vi), VI_SUCCESS);
    }
    visa().viClose(rm);
}

} // namespace
