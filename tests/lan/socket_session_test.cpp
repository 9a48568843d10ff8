// Raw-socket sessions (TCPIP::host::port::SOCKET) on BenchTalk's library against the emulated
// raw-socket instrument: how reads end without END, a large block, viClear, the session's
// attributes, IEEE 488.2 strings, a write after the instrument closed, and a read cut from
// another thread (also the ThreadSanitizer stage's).
#include "socket_fixture.h"

#include <array>
#include <future>
#include <thread>

namespace {

using namespace socket_tests;

// How a read ends on a bus with no END: at the term char (the rest kept), at its count (the
// rest kept), at its time-out with what came, or at once with what came under
// VI_TMO_IMMEDIATE.
TEST_F(SocketSession, ReadsEndAtTermCharCountOrTimeOutWithWhatCame)
{
    const ViSession vi = openServer(m_server);
    set(vi, VI_ATTR_TERMCHAR, ',');
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    const Read first = read(vi, 256);
    EXPECT_EQ(statusName(first.status), "VI_SUCCESS_TERM_CHAR");
    EXPECT_EQ(first.bytes, "BenchTalk,");
    const Read counted = read(vi, 4);
    EXPECT_EQ(statusName(counted.status), "VI_SUCCESS_MAX_CNT");
    EXPECT_EQ(counted.bytes, "Emul");

    // The rest, with no term char to stop at: the read waits its time-out, then gives it all.
    set(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
    set(vi, VI_ATTR_TMO_VALUE, kShortTimeout);
    const Read rest = read(vi, 256);
    EXPECT_EQ(statusName(rest.status), "VI_ERROR_TMO");
    EXPECT_EQ(rest.bytes, m_identity.substr(14) + "\n");
    EXPECT_GE(rest.took, milliseconds(kShortTimeout) - milliseconds(5));
    EXPECT_LT(rest.took, milliseconds(kShortTimeout) + kSlack);

    // VI_TMO_IMMEDIATE: what has arrived, at once.
    write(vi, "*IDN?\n");
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    set(vi, VI_ATTR_TERMCHAR, '\n');
    EXPECT_EQ(read(vi, 256).bytes, m_identity + "\n"); // it has all come now
    write(vi, "ECHO? abc\n");
    std::this_thread::sleep_for(milliseconds(50)); // the answer is in the kernel by then
    set(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
    set(vi, VI_ATTR_TMO_VALUE, VI_TMO_IMMEDIATE);
    const Read immediate = read(vi, 256);
    EXPECT_EQ(statusName(immediate.status), "VI_ERROR_TMO");
    EXPECT_EQ(immediate.bytes, "abc\n");
    EXPECT_LT(immediate.took, milliseconds(50));
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// A 1 MiB block comes whole and in order, straight into the caller's buffer.
TEST_F(SocketSession, LargeBlockArrivesWhole)
{
    const ViSession vi = openServer(m_server);
    constexpr std::size_t kLength = 1 << 20;
    write(vi, "BLOCK? " + std::to_string(kLength) + "\n");
    const std::string header = blockHeader(kLength);
    const Read block = read(vi, header.size() + kLength + 1);
    EXPECT_EQ(statusName(block.status), "VI_SUCCESS_MAX_CNT");
    ASSERT_EQ(block.bytes.size(), header.size() + kLength + 1);
    EXPECT_EQ(block.bytes.substr(0, header.size()), header);
    for (std::size_t i = 0; i < kLength; ++i) {
        ASSERT_EQ(static_cast<std::uint8_t>(block.bytes[header.size() + i]), blockByte(i)) << i;
    }
    EXPECT_EQ(block.bytes.back(), '\n');
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// viClear drops what the session holds and what has already arrived: the next read is the
// next answer's.
TEST_F(SocketSession, ClearDropsWhatIsHeld)
{
    const ViSession vi = openServer(m_server);
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 5).bytes, "Bench");
    EXPECT_EQ(visa().viClear(vi), VI_SUCCESS);
    write(vi, "ECHO? after\n");
    EXPECT_EQ(read(vi, 256).bytes, "after\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// The attributes a SOCKET session answers, and the ones it takes.
TEST_F(SocketSession, AttributesOfTheConnection)
{
    const ViSession vi = openServer(m_server);
    std::array<ViChar, VI_FIND_BUFLEN> text{};
    ViUInt16 number = 0;
    ViBoolean flag = VI_FALSE;
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_INTF_TYPE, &number), VI_SUCCESS);
    EXPECT_EQ(number, VI_INTF_TCPIP);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "SOCKET");
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "127.0.0.1");
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &number), VI_SUCCESS);
    EXPECT_EQ(number, m_server.port());
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, text.data()), VI_ERROR_NSUP_ATTR)
        << "an INSTR attribute";
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_NODELAY, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_TRUE) << "on by default: a query is one round trip";
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE);
    set(vi, VI_ATTR_TCPIP_NODELAY, VI_FALSE);
    set(vi, VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_NODELAY, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_FALSE);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &flag), VI_SUCCESS);
    EXPECT_EQ(flag, VI_TRUE);
    EXPECT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_NODELAY, 7), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(visa().viSetAttribute(vi, VI_ATTR_TCPIP_PORT, 80), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(visa().viSetAttribute(vi, VI_ATTR_IO_PROT, 99), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);

    // A name's host name is kept; a literal's is not looked up.
    ViSession named = VI_NULL;
    ASSERT_EQ(open(socketName("localhost", m_server.port()), named), VI_SUCCESS);
    EXPECT_EQ(visa().viGetAttribute(named, VI_ATTR_TCPIP_HOSTNAME, text.data()), VI_SUCCESS);
    EXPECT_STREQ(text.data(), "localhost");
    EXPECT_EQ(visa().viClose(named), VI_SUCCESS);
}

// The status byte and the trigger: refused with normal framing, sent as *STB? and *TRG with
// IEEE 488.2 strings.
TEST_F(SocketSession, StatusByteAndTriggerAsIeee4882Strings)
{
    const ViSession vi = openServer(m_server);
    ViUInt16 statusByte = 0;
    ViUInt16 protocol = 0;
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_IO_PROT, &protocol), VI_SUCCESS);
    EXPECT_EQ(protocol, VI_PROT_NORMAL);
    EXPECT_EQ(statusName(visa().viReadSTB(vi, &statusByte)), "VI_ERROR_NSUP_OPER");
    EXPECT_EQ(statusName(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), "VI_ERROR_NSUP_OPER");

    set(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS);
    EXPECT_EQ(visa().viGetAttribute(vi, VI_ATTR_IO_PROT, &protocol), VI_SUCCESS);
    EXPECT_EQ(protocol, VI_PROT_4882_STRS);
    write(vi, "*SRE 16\n");
    EXPECT_EQ(statusName(visa().viReadSTB(vi, &statusByte)), "VI_SUCCESS");
    EXPECT_EQ(statusByte, 0);
    // An answer left half read is dropped, as the device drops it, not taken for the byte's.
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 5).bytes, "Bench");
    EXPECT_EQ(statusName(visa().viReadSTB(vi, &statusByte)), "VI_SUCCESS");
    EXPECT_EQ(statusByte, 0);
    EXPECT_EQ(statusName(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), "VI_SUCCESS");
    EXPECT_EQ(statusName(visa().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT)), "VI_SUCCESS");
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "TRIGGERS?\n");
    EXPECT_EQ(read(vi, 64).bytes, "2\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// A write to a connection the instrument closed fails with VI_ERROR_CONN_LOST, and never
// raises SIGPIPE (which would end this test program).
TEST_F(SocketSession, WriteToAClosedConnectionIsALostConnectionWithoutSigpipe)
{
    RawSocketServer closing({.fault = RawFault::DropMidAnswer});
    ASSERT_TRUE(closing.listening());
    const ViSession vi = openServer(closing);
    write(vi, "*IDN?\n");
    EXPECT_EQ(statusName(read(vi, 256).status), "VI_ERROR_CONN_LOST");
    // The first write after the peer's close may still go out (the peer's reset comes back for
    // it); the next ones must fail.
    ViStatus status = VI_SUCCESS;
    for (int attempt = 0; attempt < 100 && status == VI_SUCCESS; ++attempt) {
        ViUInt32 written = 0;
        status = visa().viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &written);
    }
    EXPECT_EQ(statusName(status), "VI_ERROR_CONN_LOST");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

// A read waiting on a silent instrument ends at once when another thread closes the session,
// and a job's read at once at its viTerminate, as does a synchronous read at a viTerminate of
// every job from another thread, the session going on after it.
TEST_F(SocketSession, CloseAndTerminateEndAWaitingRead)
{
    ViSession vi = openServer(m_server);
    set(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    write(vi, "NO ANSWER TO THIS\n"); // the read then waits for an answer that never comes
    Read waited;
    std::thread reader([&] { waited = read(vi, 64); });
    std::this_thread::sleep_for(milliseconds(50)); // the read is waiting by then
    const auto closed = Clock::now();
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
    reader.join();
    EXPECT_TRUE(viFailed(waited.status)) << statusName(waited.status);
    EXPECT_LT(Clock::now() - closed, milliseconds(100));

    vi = openServer(m_server);
    set(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE);
    ASSERT_EQ(visa().viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::array<ViUInt8, 64> buffer{};
    ViJobId job = 0;
    ASSERT_EQ(visa().viReadAsync(vi, buffer.data(), buffer.size(), &job), VI_SUCCESS);
    std::this_thread::sleep_for(milliseconds(50));
    const auto terminated = Clock::now();
    ASSERT_EQ(visa().viTerminate(vi, VI_NULL, job), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent context = VI_NULL;
    ASSERT_EQ(visa().viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 5000, &type, &context), VI_SUCCESS);
    ViStatus status = VI_SUCCESS;
    EXPECT_EQ(visa().viGetAttribute(context, VI_ATTR_STATUS, &status), VI_SUCCESS);
    EXPECT_EQ(statusName(status), "VI_ERROR_ABORT");
    EXPECT_LT(Clock::now() - terminated, milliseconds(100));
    visa().viClose(context);

    std::future<Read> reading = std::async(std::launch::async, [&] { return read(vi, 64); });
    // Its wait cannot be seen from here: terminate until it ends, a moment between each.
    for (int round = 0; round < 1000; ++round) {
        ASSERT_EQ(visa().viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
        if (reading.wait_for(milliseconds(5)) == std::future_status::ready) {
            break;
        }
    }
    ASSERT_EQ(reading.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(statusName(reading.get().status), "VI_ERROR_ABORT");
    set(vi, VI_ATTR_TMO_VALUE, 2000);
    set(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
    write(vi, "*IDN?\n");
    EXPECT_EQ(read(vi, 256).bytes, m_identity + "\n");
    EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
}

} // namespace
