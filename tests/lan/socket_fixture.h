// What the raw-socket tests share: BenchTalk's library loaded as a client loads it, a session
// fixture with the emulated raw-socket instrument on loopback (in the test's own network
// namespace), and the calls they make, with how long a read took.
#pragma once

#include "all_operations.h"
#include "emulated_instrument.h"
#include "raw_socket_server.h"
#include "visa_extended_api.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace socket_tests {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a call may take beyond its time-out before it counts as late.
constexpr milliseconds kSlack{250};
constexpr ViUInt32 kShortTimeout = 300; // ms

inline const AllOperations& visa()
{
    static AllOperations loaded;
    if (loaded.handle == nullptr && !loaded.load(BENCHTALK_VISA_LIBRARY)) {
        ADD_FAILURE() << dlerror();
    }
    return loaded;
}

inline std::string socketName(const std::string& host, std::uint16_t port)
{
    return "TCPIP0::" + host + "::" + std::to_string(port) + "::SOCKET";
}

struct Read {
    ViStatus status = VI_SUCCESS;
    std::string bytes;
    milliseconds took{};
};

class SocketSession : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NE(visa().handle, nullptr);
        ASSERT_EQ(visa().viOpenDefaultRM(&m_rm), VI_SUCCESS);
        ASSERT_TRUE(m_server.listening());
    }
    void TearDown() override { visa().viClose(m_rm); }

    ViStatus open(const std::string& name, ViSession& vi, ViUInt32 openTimeout = 2000)
    {
        return visa().viOpen(m_rm, name.c_str(), VI_NO_LOCK, openTimeout, &vi);
    }
    ViSession openServer(RawSocketServer& server)
    {
        ViSession vi = VI_NULL;
        EXPECT_EQ(statusName(open(socketName("127.0.0.1", server.port()), vi)), "VI_SUCCESS");
        return vi;
    }
    static void set(ViSession vi, ViAttr attribute, ViAttrState value)
    {
        ASSERT_EQ(statusName(visa().viSetAttribute(vi, attribute, value)), "VI_SUCCESS");
    }
    static void write(ViSession vi, const std::string& text)
    {
        ViUInt32 written = 0;
        ASSERT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                 static_cast<ViUInt32>(text.size()), &written),
                  VI_SUCCESS);
        EXPECT_EQ(written, text.size());
    }
    static Read read(ViSession vi, std::size_t count)
    {
        std::vector<ViUInt8> buffer(count);
        ViUInt32 got = 0;
        Read result;
        const auto started = Clock::now();
        result.status = visa().viRead(vi, buffer.data(), static_cast<ViUInt32>(count), &got);
        result.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        result.bytes.assign(reinterpret_cast<const char*>(buffer.data()), got);
        return result;
    }

    ViSession m_rm = VI_NULL;
    RawSocketServer m_server{{}};
    const std::string m_identity = RawSocketServer::Options{}.identity;
};

} // namespace socket_tests
