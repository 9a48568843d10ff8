// Our library against HiSLIP servers that break the protocol, each a few lines of script on a
// plain socket: every one ends with a clear status within its time-out + 250 ms, allocates
// nothing for a length it cannot hold, and the next message or session works.
#include "all_operations.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Loads the library on the first call and hands the same table of functions to each later caller.
// A failed load is recorded as a test failure, yet the object is still returned.
AllOperations& visa()
{
    static AllOperations loaded = [] {
        AllOperations operations;
        if (!operations.load(BENCHTALK_LIBRARY)) {
            ADD_FAILURE() << dlerror();
        }
        return operations;
    }();
    return loaded;
}

// Builds a 16-byte header and appends the payload: 2 bytes of prologue, type, control, 4 of
// parameter and 8 of length. The length is passed apart from the payload so that a header can
// claim bytes that do not follow.
std::string message(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                    const std::string& payload, std::uint64_t length)
{
    std::string bytes = "HS";
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(control);
    // Most significant byte first, as the protocol has it: 0xFFFFFF00 goes out as FF FF FF 00.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((parameter >> shift) & 0xFF);
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((length >> shift) & 0xFF);
    }
    return bytes + payload;
}
// The honest form, whose header states the payload's real size.
std::string message(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                    const std::string& payload = {})
{
    return message(type, control, parameter, payload, payload.size());
}

// The ID a HiSLIP client gives its first message. An answer carries the ID of the message it
// answers, so this marks one as belonging to the single query sent here.
constexpr std::uint32_t kFirstId = 0xFFFFFF00u;

// What the server does after the opening.
struct Script {
    // Sent on the asynchronous channel in answer to AsyncMaximumMessageSize.
    std::string sizeAnswer = message(16, 0, 0, std::string("\0\0\0\0\0\x10\0\0", 8));
    // Sent on the synchronous channel once the first message from the client has come.
    std::string answer;
    bool silent = false; // accepts, and never speaks
};

// Serves one client from one thread. The destructor wakes that thread wherever it waits, so a
// server can be dropped at the end of a row whatever the client did.
class HostileServer {
  public:
    // The socket listens before the constructor returns, so a client may connect at once and wait
    // in the backlog until the thread accepts it.
    explicit HostileServer(Script script) : m_script(std::move(script))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port was left at zero, which lets the system pick a free one; getsockname below
        // reads back which.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, since serve() uses the script and the listening socket.
        m_thread = std::thread([this] { serve(); });
    }
    ~HostileServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        // A channel still at -1 was not accepted. Shutting down the others ends a recv that the
        // thread may be blocked in.
        for (const int fd : {m_sync, m_async}) {
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        // Joined before the descriptors are closed, so the thread cannot use a number the system
        // has already given to something else.
        m_thread.join();
        for (const int fd : {m_listen, m_sync, m_async}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    std::string name() const
    {
        return "TCPIP0::127.0.0.1::hislip0," + std::to_string(m_port) + "::INSTR";
    }

  private:
    // One whole message, or false once the client went away.
    static bool skipMessage(int fd)
    {
        char header[16];
        // MSG_WAITALL gathers a header that arrives in pieces; a short count means the connection
        // ended.
        if (::recv(fd, header, sizeof header, MSG_WAITALL) != sizeof header) {
            return false;
        }
        std::uint64_t length = 0;
        for (int i = 8; i < 16; ++i) {
            // The length is in bytes 8 to 15, high byte first: seven zeros and a 3 give 3.
            length = (length << 8) | static_cast<std::uint8_t>(header[i]);
        }
        // The payload is read and thrown away so that the next header starts at the next byte.
        std::string payload(length, '\0');
        return length == 0 ||
               ::recv(fd, payload.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
    }
    static void put(int fd, const std::string& bytes)
    {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Follows the client's opening step by step: the synchronous connection, then the asynchronous
    // one, then the size exchange. After that one client message brings the scripted answer. A
    // client that leaves early ends the function at that step.
    void serve()
    {
        m_sync = ::accept(m_listen, nullptr, nullptr);
        // The silent case is tested before anything is read, so nothing is sent; the loop then
        // holds the connection open until the client or the destructor ends it.
        if (m_sync < 0 || m_script.silent || !skipMessage(m_sync)) {
            char ignored[64];
            while (m_sync >= 0 && ::recv(m_sync, ignored, sizeof ignored, 0) > 0) {
            }
            return;
        }
        // The parameter is 0x02000001: protocol version 2.0 in the upper half and the session
        // number in the lower.
        put(m_sync, message(1, 0, (0x0200u << 16) | 1)); // InitializeResponse, session 1
        m_async = ::accept(m_listen, nullptr, nullptr);
        if (m_async < 0 || !skipMessage(m_async)) {
            return;
        }
        put(m_async, message(18, 0, 0)); // AsyncInitializeResponse
        if (!skipMessage(m_async)) {
            return;
        }
        // The default script answers 0x100000, so the client may send messages of up to 1 MiB.
        put(m_async, m_script.sizeAnswer);
        if (skipMessage(m_sync)) {
            put(m_sync, m_script.answer);
        }
        // Keeping the socket open makes the client see silence and not a closed connection, which
        // is what the rows expecting VI_ERROR_TMO depend on.
        char ignored[64];
        while (::recv(m_sync, ignored, sizeof ignored, 0) > 0) {
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_sync = -1;
    int m_async = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// Given to viOpen in both tests and set as the read time-out in the second.
constexpr ViUInt32 kTimeoutMs = 500;
constexpr auto kGrace = std::chrono::milliseconds(250);

TEST(HislipHostile, OpeningEndsPromptly)
{
    const struct {
        const char* what;
        Script script;
        ViStatus status;
        // The wait the row itself allows, before the grace: 0 means the failure must come within
        // 250 ms, 2 s means within 2250 ms.
        std::chrono::milliseconds within;
    } rows[] = {
        {"a size answer claiming 2^63 bytes",
         {message(16, 0, 0, "", std::uint64_t{1} << 63), {}, false},
         VI_ERROR_RSRC_NFOUND,
         std::chrono::milliseconds(0)},
        // The opening waits at least VISA's default time-out, 2 s, whatever it is given.
        {"a server that never speaks", {{}, {}, true}, VI_ERROR_TMO, std::chrono::seconds(2)},
    };
    ViSession rm = VI_NULL;
    ASSERT_EQ(visa().viOpenDefaultRM(&rm), VI_SUCCESS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server for each row, ready before the clock starts, so its setup is not measured.
        const HostileServer server(row.script);
        ViSession vi = VI_NULL;
        const auto start = Clock::now();
        EXPECT_EQ(visa().viOpen(rm, server.name().c_str(), VI_NULL, kTimeoutMs, &vi), row.status);
        EXPECT_LT(Clock::now() - start, row.within + kGrace);
    }
    visa().viClose(rm);
}

// Each row sends one query and reads once. Harmless oddities before the real answer must be
// skipped; a broken stream must lose the connection; missing bytes must run into the time-out.
TEST(HislipHostile, AnswersTheClientMustSurvive)
{
    // Type 7 is data that ends the message and type 6 is data with more to come, so "o" as type 6
    // followed by this reads as "ook\n". IDs go up by two, which makes kFirstId - 2 the message
    // before the first.
    const std::string ok = message(7, 0, kFirstId, "ok\n");
    const struct {
        const char* what;
        std::string answer;
        ViStatus status; // of the read
        const char* data;
    } rows[] = {
        {"an unknown message type first", message(99, 0, 0, "junk") + ok, VI_SUCCESS, "ok\n"},
        {"an Error first", message(3, 1, 0, "unrecognized") + ok, VI_SUCCESS, "ok\n"},
        {"an answer to an older message first", message(7, 0, kFirstId - 2, "old\n") + ok,
         VI_SUCCESS, "ok\n"},
        {"an answer in pieces, END on the last", message(6, 0, kFirstId, "o") + ok, VI_SUCCESS,
         "ook\n"},
        {"no HS prologue", "XX" + ok.substr(2), VI_ERROR_CONN_LOST, ""},
        {"an Error claiming 2^40 bytes", message(3, 0, 0, "", std::uint64_t{1} << 40),
         VI_ERROR_CONN_LOST, ""},
        {"a Data message claiming 2^62 bytes, then silence",
         message(7, 0, kFirstId, "", std::uint64_t{1} << 62), VI_ERROR_TMO, ""},
        {"a FatalError", message(2, 0, 0, "gone"), VI_ERROR_CONN_LOST, ""},
        {"nothing", "", VI_ERROR_TMO, ""},
    };
    ViSession rm = VI_NULL;
    ASSERT_EQ(visa().viOpenDefaultRM(&rm), VI_SUCCESS);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Takes the default size answer, so the opening succeeds and the fault comes in the
        // answer.
        const HostileServer server({Script{}.sizeAnswer, row.answer, false});
        ViSession vi = VI_NULL;
        ASSERT_EQ(visa().viOpen(rm, server.name().c_str(), VI_NULL, kTimeoutMs, &vi), VI_SUCCESS);
        // The time-out given to viOpen covers the opening. Without this the silent rows would wait
        // for the session's default of 2 s and miss the limit below.
        visa().viSetAttribute(vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
        ViUInt32 count = 0;
        // The server discards the text; the arrival of a whole message is what releases its
        // answer.
        ASSERT_EQ(visa().viWrite(vi, reinterpret_cast<ViConstBuf>("Q?\n"), 3, &count), VI_SUCCESS);
        char buffer[64] = {};
        const auto start = Clock::now();
        EXPECT_EQ(visa().viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count),
                  row.status);
        // 500 ms and the grace: 750 ms, also for the rows that time out.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + kGrace);
        // Rows that end in an error must also report no bytes, so the string built from the count
        // is empty.
        EXPECT_EQ(std::string(buffer, count), row.data);
        visa().viClose(vi);
    }
    visa().viClose(rm);
}

} // namespace
