// The HiSLIP server against clients that speak it badly or not at all, on raw sockets: each
// such client is ended alone, and a good client is served the same as before. Also the
// opening as the protocol has it: versions, session ids, a sub-address outside the mapping.
#include "hislip_header.h"
#include "hislip_served.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using served::client;
using tcpip::hislip::Header;
using tcpip::hislip::MessageType;

constexpr auto kClientTimeout = std::chrono::milliseconds(300);

class RawClient {
  public:
    RawClient()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(tcpip::hislip::kDefaultPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool sendBytes(std::string_view bytes) const
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool sendMessage(MessageType type, std::uint8_t control, std::uint32_t parameter,
                     std::string_view payload = {}, std::optional<std::uint64_t> length = {}) const
    {
        const auto head = tcpip::hislip::encodeHeader(
            {type, control, parameter, length.value_or(payload.size())});
        return sendBytes(std::string_view(head.data(), head.size())) && sendBytes(payload);
    }
    // The next message, or none when the connection ended first.
    std::optional<std::pair<Header, std::string>> receive() const
    {
        tcpip::hislip::HeaderBytes bytes{};
        if (!receiveAll(bytes.data(), bytes.size())) {
            return std::nullopt;
        }
        const auto header = tcpip::hislip::decodeHeader(bytes);
        if (!header || header->payloadLength > (1u << 24)) {
            return std::nullopt;
        }
        std::string payload(header->payloadLength, '\0');
        if (!receiveAll(payload.data(), payload.size())) {
            return std::nullopt;
        }
        return std::make_pair(*header, payload);
    }
    // The server closed its side (bounded, so a fault fails rather than hangs); what it sent
    // before is left unread.
    bool closedByServer() const
    {
        pollfd watched{m_fd, POLLRDHUP, 0};
        return ::poll(&watched, 1, 10'000) == 1;
    }
    int fd() const { return m_fd; }

  private:
    bool receiveAll(char* into, std::size_t size) const
    {
        std::size_t got = 0;
        while (got < size) {
            pollfd watched{m_fd, POLLIN, 0};
            if (::poll(&watched, 1, 10'000) != 1) {
                return false;
            }
            const ssize_t count = ::recv(m_fd, into + got, size - got, 0);
            if (count <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(count);
        }
        return true;
    }
    int m_fd = -1;
};

// Both channels of one session, opened as a client would (version 2.0 asked for).
struct RawSession {
    RawClient sync;
    RawClient async;
    std::uint16_t id = 0;
    explicit RawSession(const std::string& subAddress = "hislip0")
    {
        EXPECT_TRUE(sync.sendMessage(MessageType::Initialize, 0, 0x02000000u | 0x5151, subAddress));
        const auto initialized = sync.receive();
        EXPECT_TRUE(initialized && initialized->first.type == MessageType::InitializeResponse);
        if (!initialized) {
            return;
        }
        id = static_cast<std::uint16_t>(initialized->first.parameter & 0xFFFF);
        EXPECT_TRUE(async.sendMessage(MessageType::AsyncInitialize, 0, id));
        const auto paired = async.receive();
        EXPECT_TRUE(paired && paired->first.type == MessageType::AsyncInitializeResponse);
    }
};

// A good client after a bad one: served as if nothing happened.
void expectServed()
{
    ViSession rm = VI_NULL;
    ViSession vi = VI_NULL;
    ASSERT_EQ(client().viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(client().viOpen(rm, served::resource(0).c_str(), VI_NULL, 2000, &vi), VI_SUCCESS);
    EXPECT_EQ(client().viLock(vi, VI_EXCLUSIVE_LOCK, 2000, nullptr, nullptr), VI_SUCCESS);
    ViUInt32 count = 0;
    ASSERT_EQ(client().viWrite(vi, reinterpret_cast<ViConstBuf>("Q0?\n"), 4, &count), VI_SUCCESS);
    char answer[64] = {};
    EXPECT_EQ(client().viRead(vi, reinterpret_cast<ViBuf>(answer), sizeof answer - 1, &count),
              VI_SUCCESS);
    EXPECT_STREQ(answer, "A0-0\n");
    client().viClose(rm);
}

TEST(ServedHislipHostile, EachBadClientEndsAloneAndTheNextIsServed)
{
    served::Served server(kClientTimeout);
    ASSERT_TRUE(server.running());
    const struct {
        const char* name;
        std::function<void(RawClient& sync, RawClient& async)> misbehave;
        bool opened; // the session opens before the misbehaviour
    } rows[] = {
        {"garbage prologue",
         [](RawClient& sync, RawClient&) {
             sync.sendBytes("GET / HTTP/1.1\r\nHost: bench\r\n\r\n");
             const auto answer = sync.receive();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->first.type, MessageType::FatalError);
         },
         false},
        {"silent connection", [](RawClient&, RawClient&) {}, false},
        {"Initialize declaring 2^63 bytes",
         [](RawClient& sync, RawClient&) {
             sync.sendMessage(MessageType::Initialize, 0, 0x02000000u, "hislip0",
                              std::uint64_t{1} << 63);
         },
         false},
        {"half-open: no asynchronous channel",
         [](RawClient& sync, RawClient&) {
             sync.sendMessage(MessageType::Initialize, 0, 0x02000000u, "hislip0");
         },
         false},
        {"Data declaring 2^63 bytes",
         [](RawClient& sync, RawClient&) {
             sync.sendMessage(MessageType::DataEnd, 0, 0xFFFFFF00u, "*IDN?",
                              std::uint64_t{1} << 63);
             const auto answer = sync.receive();
             ASSERT_TRUE(answer);
             EXPECT_EQ(answer->first.type, MessageType::Error);
             EXPECT_EQ(answer->first.control, 4); // message too large
         },
         true},
        {"asynchronous message declaring 2^63 bytes",
         [](RawClient&, RawClient& async) {
             async.sendMessage(MessageType::AsyncLock, 1, 0, "key", std::uint64_t{1} << 63);
         },
         true},
        {"lock request flood, never read",
         [](RawClient&, RawClient& async) {
             // More answers than the sockets' buffers hold; the send ends when the server
             // drops the client.
             const auto request = tcpip::hislip::encodeHeader({MessageType::AsyncLock, 1, 0, 0});
             std::string flood;
             for (int i = 0; i < 1'000'000; ++i) {
                 flood.append(request.data(), request.size());
             }
             async.sendBytes(flood);
         },
         true},
        {"queries whose answers are never read",
         [](RawClient& sync, RawClient&) {
             std::uint32_t id = 0xFFFFFF00u;
             for (int i = 0; i < 400 && sync.sendMessage(MessageType::DataEnd, 0, id, "WAV?\n");
                  ++i, id += 2) {
             }
         },
         true},
        {"a message left unfinished",
         [](RawClient& sync, RawClient&) {
             sync.sendMessage(MessageType::DataEnd, 0, 0xFFFFFF00u, "*ID", 100);
         },
         true},
        {"a server's message sent to the server",
         [](RawClient& sync, RawClient&) {
             sync.sendMessage(MessageType::FatalError, 0, 0, "bye");
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<RawSession> session;
        std::optional<RawClient> alone;
        if (row.opened) {
            session.emplace();
            ASSERT_NE(session->id, 0);
            row.misbehave(session->sync, session->async);
            EXPECT_TRUE(session->sync.closedByServer());
            EXPECT_TRUE(session->async.closedByServer());
        } else {
            alone.emplace();
            RawClient unused;
            row.misbehave(*alone, unused);
            EXPECT_TRUE(alone->closedByServer());
        }
        expectServed();
    }

    // Quiet for longer than the time-out, with both channels open: a session like any other.
    RawSession quiet;
    std::this_thread::sleep_for(kClientTimeout * 2);
    ASSERT_TRUE(quiet.sync.sendMessage(MessageType::DataEnd, 0, 0xFFFFFF00u, "Q0?\n"));
    const auto answer = quiet.sync.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, "A0-0\n");
}

TEST(ServedHislipOpening, VersionsSessionsAndSubAddresses)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    const struct {
        std::uint16_t clientVersion;
        std::uint16_t agreed;
    } versions[] = {{0x0100, 0x0100}, {0x0200, 0x0200}, {0x0301, 0x0200}};
    for (const auto& row : versions) {
        RawClient sync;
        sync.sendMessage(MessageType::Initialize, 0, (std::uint32_t{row.clientVersion} << 16),
                         "hislip1");
        const auto answer = sync.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->first.type, MessageType::InitializeResponse);
        EXPECT_EQ(answer->first.parameter >> 16, row.agreed);
        EXPECT_EQ(answer->first.control & 1, 0); // synchronized preferred
    }

    for (const char* subAddress : {"hislip8", "hislip", "inst0", "", "hislip0/../hislip1"}) {
        SCOPED_TRACE(subAddress);
        RawClient sync;
        sync.sendMessage(MessageType::Initialize, 0, 0x02000000u, subAddress);
        const auto answer = sync.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->first.type, MessageType::FatalError);
        EXPECT_EQ(answer->first.control, 3); // invalid initialization
        EXPECT_TRUE(sync.closedByServer());
    }

    // An asynchronous channel for no session, and a second one for a session that has one.
    RawSession session;
    for (const std::uint16_t id : {std::uint16_t(session.id + 100), session.id}) {
        RawClient async;
        async.sendMessage(MessageType::AsyncInitialize, 0, id);
        const auto answer = async.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->first.type, MessageType::FatalError);
    }
    // The first session goes on all the same.
    std::string size(8, '\0');
    size[6] = 1; // 256 bytes at most per message to this client
    session.async.sendMessage(MessageType::AsyncMaximumMessageSize, 0, 0, size);
    const auto sized = session.async.receive();
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->first.type, MessageType::AsyncMaximumMessageSizeResponse);
    EXPECT_EQ(sized->second.size(), 8u);
    session.sync.sendMessage(MessageType::DataEnd, 0, 0xFFFFFF00u, "BLOCK?\n");
    std::string answer;
    for (;;) {
        const auto piece = session.sync.receive();
        ASSERT_TRUE(piece);
        EXPECT_LE(piece->second.size(), 256u);
        EXPECT_EQ(piece->first.parameter, 0xFFFFFF00u);
        answer += piece->second;
        if (piece->first.type == MessageType::DataEnd) {
            break;
        }
        ASSERT_EQ(piece->first.type, MessageType::Data);
    }
    EXPECT_EQ(answer.size(), 3004u + 7);
}

TEST(ServedHislipOpening, LocksAndLockInformationAsTheProtocolCodesThem)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    RawSession first("hislip2");
    RawSession second("hislip2");
    const struct {
        RawSession* session;
        MessageType type;
        std::uint8_t control;
        std::uint32_t parameter; // a lock's time-out in ms
        const char* key;
        MessageType answer;
        std::uint8_t answerControl;
        std::optional<std::uint32_t> answerParameter;
    } rows[] = {
        {&first, MessageType::AsyncLockInfo, 0, 0, "", MessageType::AsyncLockInfoResponse, 0, 0},
        {&first, MessageType::AsyncLock, 1, 0, "", MessageType::AsyncLockResponse, 1, {}},
        {&first, MessageType::AsyncLockInfo, 0, 0, "", MessageType::AsyncLockInfoResponse, 1, 1},
        {&second, MessageType::AsyncLock, 1, 50, "", MessageType::AsyncLockResponse, 0, {}},
        {&first, MessageType::AsyncLock, 0, 0, "", MessageType::AsyncLockResponse, 1, {}},
        {&first, MessageType::AsyncLock, 1, 0, "bench", MessageType::AsyncLockResponse, 1, {}},
        {&second, MessageType::AsyncLock, 1, 0, "bench", MessageType::AsyncLockResponse, 1, {}},
        {&second, MessageType::AsyncLockInfo, 0, 0, "", MessageType::AsyncLockInfoResponse, 0, 2},
        {&second, MessageType::AsyncLock, 0, 0, "", MessageType::AsyncLockResponse, 2, {}},
        {&first, MessageType::AsyncLock, 0, 0, "", MessageType::AsyncLockResponse, 2, {}},
        {&first, MessageType::AsyncLock, 0, 0, "", MessageType::AsyncLockResponse, 3, {}},
        {&first, MessageType::AsyncRemoteLocalControl, 7, 0, "", MessageType::Error, 2, {}},
        {&first, MessageType::Trigger, 0, 0, "", MessageType::Error, 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "message " << int(row.type) << " control "
                                        << int(row.control) << " key " << row.key);
        ASSERT_TRUE(row.session->async.sendMessage(row.type, row.control, row.parameter, row.key));
        const auto answer = row.session->async.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->first.type, row.answer);
        EXPECT_EQ(answer->first.control, row.answerControl);
        if (row.answerParameter) {
            EXPECT_EQ(answer->first.parameter, *row.answerParameter);
        }
    }
}

TEST(ServedHislipOpening, StoppingDropsEveryClient)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    RawSession session("hislip1");
    RawClient waiting; // connected, not yet initialized
    // A query the instrument never answers, its read under way by the stop (nothing the
    // client can see says when it began; a status query would wait behind it): the stop must
    // not wait for the read's 30 s.
    ASSERT_TRUE(session.sync.sendMessage(MessageType::DataEnd, 0, 0xFFFFFF00u, "NEVER?\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(session.sync.closedByServer());
    EXPECT_TRUE(session.async.closedByServer());
    EXPECT_TRUE(waiting.closedByServer());
}

TEST(ServedHislipOpening, ANewMessageInterruptsAnUnreadAnswerInSynchronizedMode)
{
    served::Served server;
    ASSERT_TRUE(server.running());
    RawSession session;
    std::string size(8, '\0');
    size[6] = 1;
    session.async.sendMessage(MessageType::AsyncMaximumMessageSize, 0, 0, size);
    ASSERT_TRUE(session.async.receive());
    // Both at once: the second arrives while the first's pieces go out.
    std::string both;
    for (const auto& [id, text] : {std::pair{0xFFFFFF00u, "WAV?\n"}, {0xFFFFFF02u, "Q0?\n"}}) {
        const std::string_view payload(text);
        const auto head =
            tcpip::hislip::encodeHeader({MessageType::DataEnd, 0, id, payload.size()});
        both.append(head.data(), head.size());
        both.append(payload);
    }
    ASSERT_TRUE(session.sync.sendBytes(both));
    bool interrupted = false;
    std::string last;
    for (;;) {
        const auto message = session.sync.receive();
        ASSERT_TRUE(message);
        if (message->first.type == MessageType::Interrupted) {
            EXPECT_EQ(message->first.parameter, 0xFFFFFF02u);
            interrupted = true;
            continue;
        }
        if (message->first.parameter == 0xFFFFFF02u) {
            last += message->second;
            if (message->first.type == MessageType::DataEnd) {
                break;
            }
        }
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(last, "A0-0\n");
    const auto told = session.async.receive();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->first.type, MessageType::AsyncInterrupted);
    EXPECT_EQ(told->first.parameter, 0xFFFFFF02u);
}

} // namespace
