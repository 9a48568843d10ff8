// The VXI-11 server on the simulated instruments, in a private network namespace: our own
// library as the client for every message-based call, then raw RPC for what no well-behaved
// client sends (the abort channel, a hostile client table, the portmapper's registrations).
#include "core_messages.h"
#include "portmapper.h"
#include "rpc_message.h"
#include "serve_vxi11_bench.h"
#include "visa_extended_api.h"
#include "vxi11_errors.h"
#include "vxi11_messages.h"
#include "xdr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxMessage = 600; // below the oscilloscope's 1007-byte trace
// Short, so that the tests that wait for the server to give up stay quick; their own limits are
// multiples or fractions of it.
constexpr auto kClientTimeout = 500ms;
constexpr const char* kDmm = "TCPIP::127.0.0.1::inst0::INSTR";
constexpr const char* kScope = "TCPIP::127.0.0.1::inst1::INSTR";

// Built on first use and kept until the process ends, so the fixture's tests share one running
// server and its instruments. What a test changes on an instrument can meet the next one.
ServedBench& bench()
{
    static ServedBench served;
    return served;
}

// The library is loaded once and held here, because the returned reference is to calls that belong
// to it.
const serve::VisaCalls& client()
{
    static std::unique_ptr<serve::ServedLibrary> library;
    if (!library) {
        std::string error;
        library = serve::ServedLibrary::load(BENCHTALK_VISA_LIBRARY, error);
        EXPECT_TRUE(library) << error;
    }
    return library->calls();
}

// ---- a raw RPC client ---------------------------------------------------------------------

class RawClient {
  public:
    // A failed connection does not throw: the descriptor becomes -1, and connected() tells.
    explicit RawClient(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() { close(); }
    // Setting the descriptor to -1 lets a test close by hand and the destructor run afterwards
    // without closing a number that may by then belong to another socket.
    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }
    bool connected() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

    // A short send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a signal.
    bool sendRaw(const std::string& bytes)
    {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The record mark is left to record(), so a test can alter the header in between, as the one
    // for RPC version 3 does.
    static std::string callBody(std::uint32_t xid, vxi11::RpcProgram program,
                                std::uint32_t procedure, const std::string& args)
    {
        std::string body;
        vxi11::XdrEncoder out(body);
        vxi11::encodeCallHeader(out, xid, program, procedure);
        return body + args;
    }
    // The mark's top bit says "last fragment" and the other 31 bits give the length: a body of 40
    // bytes gets 0x80000028.
    static std::string record(const std::string& body)
    {
        std::string bytes(4, '\0');
        vxi11::writeBigEndian32(bytes.data(),
                                0x80000000u | static_cast<std::uint32_t>(body.size()));
        return bytes + body;
    }
    // The XID is raised before use, so lastXid() names the call just sent. A failed send shows
    // only as a reply that never comes.
    void send(vxi11::RpcProgram program, std::uint32_t procedure, const std::string& args)
    {
        sendRaw(record(callBody(++m_xid, program, procedure, args)));
    }
    // The next reply record's body, or none when the connection closed or nothing came.
    std::optional<std::string> receive(std::chrono::milliseconds wait = 5s)
    {
        std::string body;
        // Joins fragments until one has the top bit set in its mark. The wait starts anew for each
        // mark and each piece, so a reply in several fragments may take longer than `wait` in all.
        for (bool last = false; !last;) {
            char mark[4];
            if (!exactly(mark, 4, wait)) {
                return std::nullopt;
            }
            const std::uint32_t word = vxi11::readBigEndian32(mark);
            last = (word & 0x80000000u) != 0;
            std::string piece(word & 0x7FFFFFFFu, '\0');
            if (!exactly(piece.data(), piece.size(), wait)) {
                return std::nullopt;
            }
            body += piece;
        }
        return body;
    }
    struct Reply {
        std::uint32_t xid = 0;
        std::uint32_t replyStat = 0;
        std::uint32_t acceptStat = 0;
        std::string results;
    };
    // Takes the next reply on the connection, whatever its XID, so no earlier call may still be
    // unanswered; tests compare the XID themselves. With several calls outstanding, use send() and
    // receiveReply().
    std::optional<Reply> call(vxi11::RpcProgram program, std::uint32_t procedure,
                              const std::string& args, std::chrono::milliseconds wait = 5s)
    {
        send(program, procedure, args);
        return receiveReply(wait);
    }
    std::optional<Reply> receiveReply(std::chrono::milliseconds wait = 5s)
    {
        const auto body = receive(wait);
        if (!body) {
            return std::nullopt;
        }
        vxi11::XdrDecoder in(*body);
        Reply reply;
        std::uint32_t type = 0;
        std::uint32_t flavor = 0;
        std::string verifier;
        in.u32(reply.xid);
        in.u32(type);
        in.u32(reply.replyStat);
        // Only an accepted reply (status 0) goes on with a verifier and an accept status. For a
        // denied one these words stay in `results`, and acceptStat keeps its 0.
        if (reply.replyStat == 0) {
            in.u32(flavor);
            in.opaque(verifier, 400);
            in.u32(reply.acceptStat);
        }
        // What the decoder has not consumed is the result. A success reply with one result word
        // has 28 bytes, of which 4 are left, so the results start at byte 24.
        reply.results = body->substr(body->size() - in.left());
        return reply;
    }
    // The server closed (or reset) this connection within `wait`.
    bool closedWithin(std::chrono::milliseconds wait)
    {
        const auto end = Clock::now() + wait;
        char scratch[4096];
        // Replies still arriving are read and thrown away; only the end of the stream or an error
        // counts as closed. A poll that finds nothing goes round again to look at the clock.
        while (Clock::now() < end) {
            pollfd entry{m_fd, POLLIN, 0};
            // Rounded up, so that a last fraction of a millisecond does not become a poll of zero
            // that spins.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            if (::recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
                return true;
            }
        }
        return false;
    }
    std::uint32_t lastXid() const { return m_xid; }

  private:
    // Fills the whole length, since TCP may deliver it in pieces, under one deadline for all of
    // them. A length of zero succeeds at once. Bytes taken before a time-out are not given back,
    // so a caller may try again only if nothing of the record had arrived.
    bool exactly(char* into, std::size_t length, std::chrono::milliseconds wait)
    {
        const auto end = Clock::now() + wait;
        while (length > 0) {
            pollfd entry{m_fd, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            // The count is tested before poll sees it, because poll takes a negative time-out as
            // "wait for ever".
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t got = ::recv(m_fd, into, length, 0);
            if (got <= 0) {
                return false;
            }
            into += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int m_fd = -1;
    std::uint32_t m_xid = 0x100;
};

// Encodes a call's arguments with the client's own encoder, to be appended to a call header.
template <typename Parms> std::string args(const Parms& parms)
{
    std::string bytes;
    vxi11::XdrEncoder out(bytes);
    vxi11::encode(out, parms);
    return bytes;
}

// One XDR word. It is the whole argument of device_abort and device_unlock, and it also serves to
// piece together malformed arguments word by word.
std::string linkArg(std::uint32_t link)
{
    std::string bytes;
    vxi11::XdrEncoder(bytes).u32(link);
    return bytes;
}

// The VXI-11 results checked with this begin with the error code, and the portmapper's answer is a
// single word, the port; both are read here.
std::int32_t firstWord(const std::string& results)
{
    std::uint32_t word = 0;
    vxi11::XdrDecoder in(results);
    in.u32(word);
    return static_cast<std::int32_t>(word);
}

// Asks the portmapper for version 1 of the program over TCP. The result is 0 both when no reply
// came and when the portmapper knows no such program, and a test notices when it then fails to
// connect.
std::uint16_t portOf(std::uint32_t program, std::uint16_t portmapperPort = 111)
{
    RawClient mapper(portmapperPort);
    std::string mapping;
    vxi11::XdrEncoder out(mapping);
    vxi11::encodeGetPort(out, program, 1, vxi11::kIpProtocolTcp);
    const auto reply = mapper.call(vxi11::kPortmapper, vxi11::kPortmapGetPort, mapping);
    return reply ? static_cast<std::uint16_t>(firstWord(reply->results)) : 0;
}

struct Link {
    // Stays -1 when no reply came, so that a lost call cannot pass for error 0.
    std::int32_t error = -1;
    std::uint32_t id = 0;
    std::uint32_t abortPort = 0;
    std::uint32_t maxRecvSize = 0;
};
// The link belongs to the connection of `core`: when that closes, the server closes the link too,
// so the client must outlive every use of the id.
Link createLink(RawClient& core, const char* device, bool lock = false,
                std::uint32_t lockTimeout = 0)
{
    Link link;
    const auto reply = core.call(vxi11::kDeviceCore, vxi11::CreateLink,
                                 args(vxi11::CreateLinkParms{1, lock, lockTimeout, device}));
    if (reply) {
        vxi11::XdrDecoder in(reply->results);
        vxi11::CreateLinkResp resp;
        vxi11::decode(in, resp);
        link = {resp.error, resp.link, resp.abortPort, resp.maxRecvSize};
    }
    return link;
}

// ---- the fixture --------------------------------------------------------------------------

class ServedVxi11 : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Server and clients share this process, and a write to a peer that has gone must not end
        // it.
        std::signal(SIGPIPE, SIG_IGN);
        ServedBench& served = bench();
        // The settings go in before start(), which builds the server's context from them.
        served.settings.maxMessageBytes = kMaxMessage;
        served.settings.clientTimeout = kClientTimeout;
        std::string error;
        ASSERT_TRUE(served.load(BENCHTALK_SIMULATED_LIBRARY, error)) << error;
        // The tests use inst0 and inst1, the multimeter and the oscilloscope.
        ASSERT_GE(served.catalog.instruments().size(), 2u);
        ASSERT_TRUE(served.start(error)) << error;
    }

    void SetUp() override
    {
        // A failed assertion in the suite's set-up does not by itself keep the tests from running,
        // so each test first checks that there is a server.
        ASSERT_TRUE(bench().server);
        ASSERT_EQ(client().viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override { client().viClose(m_rm); }

    // Opens a session and gives it a time-out of 2 s. Where a refusal is expected the session
    // stays 0, and there is nothing to set or to close.
    ViSession open(const char* name = kDmm, ViStatus expected = VI_SUCCESS)
    {
        ViSession vi = 0;
        EXPECT_EQ(client().viOpen(m_rm, name, 0, 2000, &vi), expected) << name;
        if (vi != 0) {
            client().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
        }
        return vi;
    }
    static ViStatus write(ViSession vi, const std::string& text)
    {
        ViUInt32 written = 0;
        const ViStatus status = client().viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()),
                                                 static_cast<ViUInt32>(text.size()), &written);
        // On success the whole text must have been taken; on failure the count is compared with
        // itself, so tests that expect an error are not failed for it.
        EXPECT_EQ(written, status == VI_SUCCESS ? text.size() : written);
        return status;
    }
    // Returns what arrived along with the status, so a read that ends early at a term char or at
    // its count can be compared in one step.
    static std::pair<ViStatus, std::string> read(ViSession vi, ViUInt32 count = 4096)
    {
        std::vector<ViUInt8> buffer(count);
        ViUInt32 got = 0;
        const ViStatus status = client().viRead(vi, buffer.data(), count, &got);
        return {status, std::string(reinterpret_cast<const char*>(buffer.data()), got)};
    }
    // Any client at all can still be served: what every hostile row ends with.
    void expectServed()
    {
        // A new session each time proves that the server still accepts connections, not only that
        // it keeps old ones. It talks to inst0, so no other link may hold that lock.
        const ViSession vi = open();
        ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
        const auto [status, answer] = read(vi);
        EXPECT_EQ(status, VI_SUCCESS);
        EXPECT_EQ(answer.rfind("Brightbench Labs,BB-3400", 0), 0u) << answer;
        client().viClose(vi);
    }

    ViSession m_rm = 0;
};

// ---- our library as the client --------------------------------------------------------------

TEST_F(ServedVxi11, MessagesReachTheInstrumentAsIfLocal)
{
    // All the cases run in order on these two sessions. Each therefore has to read or clear its
    // answers and put back the attributes it changed, or the next one reads leftovers.
    const ViSession vi = open();
    const ViSession scope = open(kScope);
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a query and its answer, ending with END",
         [&] {
             ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
             const auto [status, answer] = read(vi);
             EXPECT_EQ(status, VI_SUCCESS);
             EXPECT_EQ(answer.rfind("Brightbench Labs,BB-3400 Digital Multimeter,DMM0001", 0), 0u)
                 << answer;
         }},
        {"a message in two writes, END only on the second",
         [&] {
             client().viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE);
             ASSERT_EQ(write(vi, "*ID"), VI_SUCCESS);
             client().viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE);
             // Neither piece ends in a newline, so it is END alone that completes the message
             // "*IDN?".
             ASSERT_EQ(write(vi, "N?"), VI_SUCCESS);
             EXPECT_EQ(read(vi).second.rfind("Brightbench Labs,", 0), 0u);
         }},
        {"a read ending at the term char, the rest kept for the next",
         [&] {
             client().viSetAttribute(vi, VI_ATTR_TERMCHAR, ',');
             client().viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
             ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
             EXPECT_EQ(read(vi),
                       std::make_pair(VI_SUCCESS_TERM_CHAR, std::string("Brightbench Labs,")));
             // Turned off before the second read, which would otherwise stop at the next comma
             // instead of returning the rest.
             client().viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE);
             EXPECT_EQ(read(vi).second.rfind("BB-3400 Digital Multimeter,", 0), 0u);
         }},
        {"a read ending at its count",
         [&] {
             ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
             EXPECT_EQ(read(vi, 5), std::make_pair(VI_SUCCESS_MAX_CNT, std::string("Brigh")));
             // Takes the rest of the answer, so that the next case starts with nothing waiting.
             EXPECT_EQ(read(vi).first, VI_SUCCESS);
         }},
        {"an answer longer than maxRecvSize, in several replies",
         [&] {
             ASSERT_EQ(write(scope, "WAV:DATA?\n"), VI_SUCCESS);
             const auto [status, answer] = read(scope);
             EXPECT_EQ(status, VI_SUCCESS);
             // The block header "#41000" announces 1000 bytes in four digits; 6 and 1000 and one
             // closing byte make 1007. With 600 bytes at most in a reply, that takes two or more,
             // which viRead joins.
             EXPECT_EQ(answer.size(), 1007u);
             EXPECT_EQ(answer.substr(0, 6), "#41000");
         }},
        {"a write longer than maxRecvSize, in several writes",
         [&] {
             // Our client splits it at maxRecvSize with END on the last piece only; the
             // instrument sees one message (an unknown command, then the query).
             ASSERT_EQ(write(vi, "SYST:NOTHING " + std::string(1500, 'x') + ";*OPC?\n"),
                       VI_SUCCESS);
             // The message has 13 + 1500 + 7 = 1520 bytes, so it goes out as 600, 600 and 320. The
             // unknown command gives no answer, and "1" is the reply to *OPC? alone.
             EXPECT_EQ(read(vi).second, "1\n");
         }},
        {"device clear drops the answer not yet read",
         [&] {
             ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
             EXPECT_EQ(client().viClear(vi), VI_SUCCESS);
             // The read is meant to run into its time-out, so that is cut to 100 ms for this one
             // read and put back afterwards.
             client().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100);
             EXPECT_EQ(read(vi).first, VI_ERROR_TMO);
             client().viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
         }},
        {"the status byte tells an answer waiting (MAV)",
         [&] {
             ViUInt16 stb = 0;
             ASSERT_EQ(client().viReadSTB(vi, &stb), VI_SUCCESS);
             // Bit 0x10 is MAV. The other bits are masked out, as they may be set for reasons of
             // their own.
             EXPECT_EQ(stb & 0x10, 0);
             ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
             ASSERT_EQ(client().viReadSTB(vi, &stb), VI_SUCCESS);
             EXPECT_EQ(stb & 0x10, 0x10);
             read(vi);
         }},
        {"a trigger takes a reading",
         [&] {
             ASSERT_EQ(client().viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
             ASSERT_EQ(write(vi, "FETC?\n"), VI_SUCCESS);
             EXPECT_EQ(read(vi).second.rfind("+1.23", 0), 0u);
         }},
        {"remote and local",
         [&] {
             EXPECT_EQ(client().viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_SUCCESS);
             EXPECT_EQ(client().viGpibControlREN(vi, VI_GPIB_REN_DEASSERT_GTL), VI_SUCCESS);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
    client().viClose(scope);
    client().viClose(vi);
}

TEST_F(ServedVxi11, AClientOnIpv6IsServedToo)
{
    const ViSession vi = open("TCPIP::[::1]::inst0::INSTR");
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS);
    EXPECT_EQ(read(vi).second.rfind("Brightbench Labs,", 0), 0u);
    client().viClose(vi);
}

TEST_F(ServedVxi11, DeviceNamesOutsideTheCatalogReachNothing)
{
    // An index beyond the list, a GPIB-style name and a HiSLIP name: each must fail at viOpen, so
    // no session is left to close.
    for (const char* name : {"TCPIP::127.0.0.1::inst9::INSTR", "TCPIP::127.0.0.1::gpib0,1::INSTR",
                             "TCPIP::127.0.0.1::hislip0::INSTR"}) {
        open(name, VI_ERROR_RSRC_NFOUND);
    }
}

ViStatus VI_CALL countRequest(ViSession, ViEventType, ViEvent, ViAddr user)
{
    auto* counter = static_cast<std::pair<std::mutex, std::condition_variable>*>(user);
    // The test holds this mutex from before its writes until it waits, so the handler cannot
    // notify too early.
    const std::lock_guard lock(counter->first);
    counter->second.notify_all();
    return VI_SUCCESS;
}

TEST_F(ServedVxi11, AServiceRequestReachesTheClientsHandler)
{
    const ViSession vi = open();
    std::pair<std::mutex, std::condition_variable> raised;
    ASSERT_EQ(client().viInstallHandler(vi, VI_EVENT_SERVICE_REQ, &countRequest, &raised),
              VI_SUCCESS);
    ASSERT_EQ(client().viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, 0), VI_SUCCESS);
    // Taken before the writes that cause the request. A handler that runs at once blocks on the
    // mutex until wait_for releases it; without this the notification could come before the wait
    // and be lost.
    std::unique_lock lock(raised.first);
    // 16 is bit 4, MAV: from here on a waiting answer makes the instrument request service.
    ASSERT_EQ(write(vi, "*SRE 16\n"), VI_SUCCESS);
    ASSERT_EQ(write(vi, "*IDN?\n"), VI_SUCCESS); // MAV comes on: a request
    EXPECT_EQ(raised.second.wait_for(lock, 5s), std::cv_status::no_timeout);
    lock.unlock();
    ViUInt16 stb = 0;
    EXPECT_EQ(client().viReadSTB(vi, &stb), VI_SUCCESS);
    // Bit 0x40 says that this instrument requested service.
    EXPECT_EQ(stb & 0x40, 0x40);
    EXPECT_EQ(read(vi).first, VI_SUCCESS);
    client().viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR);
    // The enable register belongs to the instrument, not to the session, and would go on raising
    // requests in later tests.
    write(vi, "*SRE 0\n");
    client().viClose(vi);
}

TEST_F(ServedVxi11, AnExclusiveLockHoldsBetweenLinksAndPassesOn)
{
    const ViSession first = open();
    const ViSession second = open();
    ASSERT_EQ(client().viLock(first, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(write(second, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
    // Not to be had within its time-out: as VISA tells it.
    EXPECT_EQ(client().viLock(second, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_TMO);
    // The second waits for the lock; the first lets go while it waits.
    std::thread release([&] {
        // Gives the main thread time to be waiting in viLock, so that the lock passes to a waiter
        // and is not merely found free.
        std::this_thread::sleep_for(100ms);
        client().viUnlock(first);
    });
    EXPECT_EQ(client().viLock(second, VI_EXCLUSIVE_LOCK, 3000, nullptr, nullptr), VI_SUCCESS);
    release.join();
    // The first link is now the one refused, which shows that the lock moved and was not just
    // dropped.
    EXPECT_EQ(write(first, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(client().viUnlock(second), VI_SUCCESS);
    // The lock was granted once, so after one unlock there is nothing more to release.
    EXPECT_EQ(client().viUnlock(second), VI_ERROR_SESN_NLOCKED);
    client().viClose(second);
    client().viClose(first);
}

// ---- raw RPC --------------------------------------------------------------------------------

TEST_F(ServedVxi11, DeviceAbortEndsTheReadUnderWay)
{
    RawClient core(portOf(vxi11::kDeviceCore.number));
    ASSERT_TRUE(core.connected());
    const Link link = createLink(core, "inst0");
    ASSERT_EQ(link.error, 0);
    EXPECT_EQ(link.maxRecvSize, kMaxMessage);
    EXPECT_EQ(link.abortPort, portOf(vxi11::kDeviceAsync.number));
    // Drops any answer left on the instrument. Otherwise the read below could return data at once
    // and there would be nothing to abort.
    const auto cleared = core.call(vxi11::kDeviceCore, vxi11::DeviceClear,
                                   args(vxi11::GenericParms{link.id, 0, 0, 1000}));
    ASSERT_TRUE(cleared);
    ASSERT_EQ(firstWord(cleared->results), 0);
    // A read with nothing to read and a long io_timeout.
    core.send(vxi11::kDeviceCore, vxi11::DeviceRead,
              args(vxi11::ReadParms{link.id, 100, 30'000, 0, 0, 0}));
    // The abort travels on a connection of its own, to the port named in the create_link reply,
    // while the core connection waits for its read.
    RawClient abort(static_cast<std::uint16_t>(link.abortPort));
    const auto started = Clock::now();
    std::optional<RawClient::Reply> read;
    // Each turn sends an abort and gives the read 50 ms to answer. The 10 s limit is well below
    // the read's 30 s io_timeout, so the loop cannot end because the read timed out by itself.
    while (!read && Clock::now() - started < 10s) { // an abort before the read began is lost
        const auto aborted = abort.call(vxi11::kDeviceAsync, vxi11::kDeviceAbort, linkArg(link.id));
        ASSERT_TRUE(aborted);
        EXPECT_EQ(firstWord(aborted->results), 0);
        read = core.receiveReply(50ms);
    }
    ASSERT_TRUE(read);
    // The read was the last call sent on `core`; the aborts count their XIDs on the other client.
    EXPECT_EQ(read->xid, core.lastXid());
    EXPECT_EQ(firstWord(read->results), vxi11::Abort);
    // Another link's id, or one never made, is no link to abort.
    const auto none = abort.call(vxi11::kDeviceAsync, vxi11::kDeviceAbort, linkArg(999999));
    ASSERT_TRUE(none);
    EXPECT_EQ(firstWord(none->results), vxi11::InvalidLink);
}

TEST_F(ServedVxi11, CallsAreAnsweredUnderTheirXidWithTheRightRefusals)
{
    RawClient core(portOf(vxi11::kDeviceCore.number));
    const Link link = createLink(core, "INST0"); // device names match without regard to case
    ASSERT_EQ(link.error, 0);
    struct Case {
        const char* what;
        vxi11::RpcProgram program;
        std::uint32_t procedure;
        std::string arguments;
        std::uint32_t acceptStat;
        std::optional<std::int32_t> error;
    };
    // The words are link, io_timeout 1000, lock_timeout 0 and flags 8, as device_write expects
    // them, so that only the length is wrong.
    std::string hugeOpaque = linkArg(link.id) + linkArg(1000) + linkArg(0) + linkArg(8);
    hugeOpaque += linkArg(0xFFFFFFFFu); // the data's length, far beyond the record
    // Accept status 1 is an unknown program, 2 a wrong version, 3 an unknown procedure and 4
    // unreadable arguments. Errors of VXI-11 itself come with accept status 0 and stand in the
    // first result word; where `error` is empty, the results are not looked at.
    const Case cases[] = {
        {"the null procedure", vxi11::kDeviceCore, 0, "", 0, std::nullopt},
        {"an unknown procedure", vxi11::kDeviceCore, 99, "", 3, std::nullopt},
        {"another program", {0x0607B5, 1}, 10, "", 1, std::nullopt},
        {"another version", {vxi11::kDeviceCore.number, 2}, 10, "", 2, std::nullopt},
        {"arguments cut short", vxi11::kDeviceCore, vxi11::DeviceRead, linkArg(link.id), 4,
         std::nullopt},
        {"a write claiming 2^32-1 bytes", vxi11::kDeviceCore, vxi11::DeviceWrite, hugeOpaque, 4,
         std::nullopt},
        {"a link never made", vxi11::kDeviceCore, vxi11::DeviceReadStb,
         args(vxi11::GenericParms{link.id + 1000, 0, 0, 1000}), 0, vxi11::InvalidLink},
        {"unlock without the lock", vxi11::kDeviceCore, vxi11::DeviceUnlock, linkArg(link.id), 0,
         vxi11::NoLockHeld},
        {"a name outside the catalog", vxi11::kDeviceCore, vxi11::CreateLink,
         args(vxi11::CreateLinkParms{1, false, 0, "inst77"}), 0, vxi11::DeviceNotAccessible},
        {"an interrupt channel to another host", vxi11::kDeviceCore, vxi11::CreateIntrChan,
         args(vxi11::RemoteFunc{0x0A000001, 4000, vxi11::kDeviceInterrupt.number, 1, 0}), 0,
         vxi11::ParameterError},
        {"no interrupt channel to destroy", vxi11::kDeviceCore, vxi11::DestroyIntrChan, "", 0,
         vxi11::ChannelNotEstablished},
    };
    // All rows use the same connection, so each refusal must also leave it open and in step for
    // the next call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = core.call(c.program, c.procedure, c.arguments);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->xid, core.lastXid());
        EXPECT_EQ(reply->replyStat, 0u);
        EXPECT_EQ(reply->acceptStat, c.acceptStat);
        if (c.error) {
            EXPECT_EQ(firstWord(reply->results), *c.error);
        }
    }
    // RPC version 3: denied, RPC_MISMATCH, under its XID.
    std::string body = RawClient::callBody(0xABCD, vxi11::kDeviceCore, 0, "");
    // Byte 8 is where the third header word starts, after the XID and the message type: the RPC
    // version.
    vxi11::writeBigEndian32(body.data() + 8, 3);
    core.sendRaw(RawClient::record(body));
    const auto denied = core.receiveReply();
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->xid, 0xABCDu);
    EXPECT_EQ(denied->replyStat, 1u);
}

TEST_F(ServedVxi11, AHostileClientEndsItselfOnly)
{
    const std::uint16_t corePort = portOf(vxi11::kDeviceCore.number);
    // Builds a record mark from any word, so that a row can declare a length it does not send.
    const auto mark = [](std::uint32_t word) {
        std::string bytes(4, '\0');
        vxi11::writeBigEndian32(bytes.data(), word);
        return bytes;
    };
    std::string tooManyBytes;
    for (int i = 0; i < 4; ++i) { // fragments whose sum passes the limit
        // mark(400) has no top bit, so every fragment promises another. Each is below the 600-byte
        // message limit, and only their sum of 1600 is too much.
        tooManyBytes += mark(400) + std::string(400, 'x');
    }
    // Well before the client time-out: refused on what it declared, not waited out.
    constexpr auto kAtOnce = kClientTimeout / 2;
    struct Case {
        const char* what;
        std::string bytes;
        std::chrono::milliseconds closedWithin;
    };
    // Read as a mark, "GARB" is 0x47415242: not the last fragment, and over a thousand million
    // bytes long. In the last row 100 bytes are promised and 4 sent, which is a permitted length,
    // so only the client time-out can end it; it gets four times that, 2 s.
    const Case cases[] = {
        {"bytes that are no RPC call", RawClient::record(std::string(40, '\x5A')), kAtOnce},
        {"text instead of a record", "GARBAGE GARBAGE GARBAGE\n", kAtOnce},
        {"a record of 2^31-1 bytes", mark(0xFFFFFFFFu), kAtOnce},
        {"fragments adding up beyond the limit", tooManyBytes, kAtOnce},
        {"a record begun and never finished", mark(0x80000000u | 100) + "half", kClientTimeout * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient hostile(corePort);
        ASSERT_TRUE(hostile.sendRaw(c.bytes));
        EXPECT_TRUE(hostile.closedWithin(c.closedWithin));
        // After every row, so that a failure points to the input that caused it.
        expectServed();
    }
}

TEST_F(ServedVxi11, AFloodOfLocksHoldsOneLockThatGoesWithTheLink)
{
    RawClient core(portOf(vxi11::kDeviceCore.number));
    const Link link = createLink(core, "inst0");
    ASSERT_EQ(link.error, 0);
    constexpr int kFlood = 2000;
    // All the locks are sent before any reply is read, so they pile up at the server. Each must be
    // answered with 0, although the link has held the lock since the first.
    for (int i = 0; i < kFlood; ++i) {
        core.send(vxi11::kDeviceCore, vxi11::DeviceLock, args(vxi11::LockParms{link.id, 0, 0}));
    }
    for (int i = 0; i < kFlood; ++i) {
        const auto reply = core.receiveReply();
        ASSERT_TRUE(reply);
        ASSERT_EQ(firstWord(reply->results), 0);
    }
    const ViSession other = open();
    client().viSetAttribute(other, VI_ATTR_TMO_VALUE, 100); // how long it waits for the lock
    EXPECT_EQ(write(other, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
    client().viSetAttribute(other, VI_ATTR_TMO_VALUE, 2000);
    // One unlock lets go: the flood did not nest.
    const auto unlocked = core.call(vxi11::kDeviceCore, vxi11::DeviceUnlock, linkArg(link.id));
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(firstWord(unlocked->results), 0);
    // Succeeds only if that single unlock released everything, however many locks were asked for.
    EXPECT_EQ(write(other, "*IDN?\n"), VI_SUCCESS);
    read(other);
    client().viClose(other);
}

TEST_F(ServedVxi11, ALinkLeftByAClosedConnectionClosesAndItsLockGoes)
{
    const ViSession waiting = open();
    {
        // Declared in a block of its own, so that its destructor closes the connection at the
        // closing brace while `waiting` lives on.
        RawClient core(portOf(vxi11::kDeviceCore.number));
        const Link link = createLink(core, "inst0", true, 0); // locked at creation
        ASSERT_EQ(link.error, 0);
        client().viSetAttribute(waiting, VI_ATTR_TMO_VALUE, 100);
        EXPECT_EQ(write(waiting, "*IDN?\n"), VI_ERROR_RSRC_LOCKED);
        // A second link wanting the lock waits lock_timeout, then error 11.
        RawClient rival(portOf(vxi11::kDeviceCore.number));
        const auto started = Clock::now();
        EXPECT_EQ(createLink(rival, "inst0", true, 200).error, vxi11::DeviceLocked);
        // The lower bound shows that the server waited for the lock and did not refuse at once.
        EXPECT_GE(Clock::now() - started, 200ms);
    } // the connection drops; destroy_link never came
    // The server may need a moment to notice the closed connection, hence a wait of up to 3 s.
    EXPECT_EQ(client().viLock(waiting, VI_EXCLUSIVE_LOCK, 3000, nullptr, nullptr), VI_SUCCESS);
    client().viUnlock(waiting);
    client().viClose(waiting);
}

TEST_F(ServedVxi11, AClientThatNeverReadsItsRepliesIsDropped)
{
    RawClient stalled(portOf(vxi11::kDeviceCore.number));
    // With a small receive buffer the untaken replies back up to the server sooner, after fewer
    // calls.
    const int small = 4096;
    ::setsockopt(stalled.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Link link = createLink(stalled, "inst0");
    ASSERT_EQ(link.error, 0);
    // Calls whose replies it never takes, sent until the server stops taking them too.
    const std::string call =
        RawClient::record(RawClient::callBody(7, vxi11::kDeviceCore, vxi11::DeviceReadStb,
                                              args(vxi11::GenericParms{link.id, 0, 0, 100})));
    // Whole calls only, each while there is room for it, until there is none.
    pollfd room{stalled.descriptor(), POLLOUT, 0};
    // Ends when the socket has had no room for 300 ms. If the server drops the connection first,
    // sendRaw fails and ends the loop as well.
    while (::poll(&room, 1, 300) > 0 && stalled.sendRaw(call)) {
    }
    expectServed(); // meanwhile
    // The replies that piled up are read and discarded before the end of the stream shows, within
    // eight client time-outs, 4 s.
    EXPECT_TRUE(stalled.closedWithin(kClientTimeout * 8));
    expectServed();
}

// A read waiting in the library (nothing to read, a long io_timeout) ends as soon as its
// connection does, whether the client drops it or the server stops: the link's session closes
// then, its lock with it, and the next client has the instrument at once, not after 30 s.
TEST_F(ServedVxi11, AReadUnderWayEndsWithItsConnection)
{
    constexpr std::uint16_t kOwnPortmapper = 1112; // the suite's server holds 111
    struct Case {
        const char* what;
        std::function<void(RawClient&, ServedBench&)> end;
    };
    const Case cases[] = {
        {"the client hangs up", [](RawClient& core, ServedBench&) { core.close(); }},
        {"the server stops",
         [](RawClient& core, ServedBench& served) {
             served.server->stop(); // returns once its clients' threads have ended
             EXPECT_TRUE(core.closedWithin(0ms + kClientTimeout));
         }},
    };
    const ViSession next = open(); // through the suite's server, on the same instrument
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, as one of them stops it. The destructor then calls stop() a
        // second time, so stop() has to bear that.
        ServedBench served;
        // Set before start(), which would otherwise work with the default port.
        served.settings.portmapperPort = kOwnPortmapper;
        std::string error;
        ASSERT_TRUE(served.load(BENCHTALK_SIMULATED_LIBRARY, error)) << error;
        ASSERT_TRUE(served.start(error)) << error;
        RawClient core(portOf(vxi11::kDeviceCore.number, kOwnPortmapper));
        const Link link = createLink(core, "inst0", true, 0); // locked at creation
        ASSERT_EQ(link.error, 0);
        // As in the abort test, nothing may be waiting, or the read would end at once.
        const auto cleared = core.call(vxi11::kDeviceCore, vxi11::DeviceClear,
                                       args(vxi11::GenericParms{link.id, 0, 0, 1000}));
        ASSERT_TRUE(cleared);
        ASSERT_EQ(firstWord(cleared->results), 0);
        core.send(vxi11::kDeviceCore, vxi11::DeviceRead,
                  args(vxi11::ReadParms{link.id, 100, 30'000, 0, 0, 0}));
        // No reply within 100 ms shows that the read is waiting and did not fail or find data.
        ASSERT_FALSE(core.receiveReply(100ms)); // under way
        const auto ended = Clock::now();
        c.end(core, served);
        EXPECT_EQ(client().viLock(next, VI_EXCLUSIVE_LOCK, 10'000, nullptr, nullptr), VI_SUCCESS);
        // The clock started before the connection was ended, so the time stop() takes counts too.
        // Five seconds are far below the read's 30 s: the lock cannot have come free through the
        // read's own time-out.
        EXPECT_LT(Clock::now() - ended, 5s);
        // The next case creates its link with the lock and a lock_timeout of 0, so the lock must
        // be free by then.
        client().viUnlock(next);
    }
    expectServed();
    client().viClose(next);
}

TEST(ServedVxi11Registration, WhereAnotherPortmapperHoldsThePortTheChannelsAreRegisteredThere)
{
    // The machine's portmapper, as this server's own answers for no VXI-11 channel.
    ServedBench machine;
    std::string error;
    ASSERT_TRUE(machine.load(BENCHTALK_SIMULATED_LIBRARY, error)) << error;
    machine.settings.portmapperPort = 1111;
    // Built by hand and not by start(), since only the portmapper is to run here and not a whole
    // server. The port is set beforehand, because the context is made from the settings.
    machine.context = std::make_unique<serve::ServeContext>(serve::ServeContext{
        machine.library->calls(), machine.resourceManager, machine.catalog, machine.settings});
    // Declared before the portmapper that is given it, so it is destroyed after it.
    serve::vxi11srv::ClientThreads threads;
    auto holder = serve::vxi11srv::Portmapper::start(*machine.context, 0, 0, threads, error);
    ASSERT_TRUE(holder) << error;

    ServedBench served;
    ASSERT_TRUE(served.load(BENCHTALK_SIMULATED_LIBRARY, error)) << error;
    // The port is already taken by the portmapper above, and start() must succeed all the same.
    served.settings.portmapperPort = 1111;
    ASSERT_TRUE(served.start(error)) << error;
    // Returns -1 when no reply came and 0 when the portmapper answers that it has no such program,
    // so the checks below can tell the two apart.
    const auto getPort = [] {
        RawClient mapper(1111);
        std::string mapping;
        vxi11::XdrEncoder out(mapping);
        vxi11::encodeGetPort(out, vxi11::kDeviceCore.number, 1, vxi11::kIpProtocolTcp);
        const auto reply = mapper.call(vxi11::kPortmapper, vxi11::kPortmapGetPort, mapping);
        return reply ? firstWord(reply->results) : -1;
    };
    const std::int32_t corePort = getPort();
    ASSERT_GT(corePort, 0);
    RawClient core(static_cast<std::uint16_t>(corePort));
    EXPECT_EQ(createLink(core, "inst0").error, 0);
    core.close();
    served.server->stop();
    // The other portmapper is still running: 0 is its answer that the registration has gone, where
    // silence would give -1.
    EXPECT_EQ(getPort(), 0); // taken back at the stop
    threads.stopAll();
}

} // namespace
