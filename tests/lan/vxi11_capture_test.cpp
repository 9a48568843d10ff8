// Wireshark's own dissectors read the client's traffic (portmapper, core, abort and interrupt
// channels) on this namespace's loopback as it goes: no packet of it is malformed. Exits 77
// (skipped) where tshark is missing.
#include "scripted_vxi11_device.h"
#include "vxi11_open.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Used twice: as the destination of each probe, and as the text "|9" that seen() looks for, since
// the destination port is the last field on a tshark line.
constexpr std::uint16_t kProbePort = 9;

// A datagram to the discard port: its line in tshark's output says the capture saw
// everything sent before it.
void probe(const std::string& mark)
{
    // Nothing has to listen on the port, because the capture sees the datagram on lo either way.
    // The result of the send is not checked: seen() sends another probe on each round.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kProbePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr*>(&address),
             sizeof address);
    ::close(fd);
}

// tshark dissecting lo live, one line a packet: protocol, info, malformed, probe port.
class LiveDissection {
  public:
    LiveDissection(std::uint16_t corePort, std::uint16_t abortPort)
    {
        // If the pipe or the fork fails, m_pid is not positive and no tshark runs; seen() then
        // never finds a probe, and the test stops at its first ASSERT.
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // The device's ports are known only at run time, so tshark has to be told to decode
            // them as RPC. With -l it flushes after each packet, without which lines would sit in
            // its buffer while seen() waits.
            const std::string core = "tcp.port==" + std::to_string(corePort) + ",rpc";
            const std::string abort = "tcp.port==" + std::to_string(abortPort) + ",rpc";
            ::execlp("tshark", "tshark", "-i", "lo", "-l", "-n", "-d", core.c_str(), "-d",
                     abort.c_str(), "-T", "fields", "-E", "separator=|", "-e", "_ws.col.Protocol",
                     "-e", "_ws.col.Info", "-e", "_ws.malformed", "-e", "udp.dstport", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // Only the read end stays open in the parent. With the write end closed, a tshark that
        // exits gives end of file here instead of a read that blocks.
        m_out = out[0];
    }
    ~LiveDissection()
    {
        // The guard matters: kill() with a pid of -1 signals every process the caller may signal.
        // SIGINT lets tshark stop its capture, and waitpid reaps it.
        if (m_pid > 0) {
            ::kill(m_pid, SIGINT);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // Probes until tshark shows the probe (or 10 s pass); what it printed until then.
    bool seen(const std::string& mark)
    {
        std::string probePort = "|";
        probePort += std::to_string(kProbePort);
        // 200 rounds with a quiet wait of 50 ms each make the 10 s. Output restarts the 50 ms, so
        // a busy capture is drained before the next probe goes out.
        for (int attempt = 0; attempt < 200; ++attempt) {
            probe(mark);
            pollfd ready{m_out, POLLIN, 0};
            while (::poll(&ready, 1, 50) > 0) {
                char chunk[4096];
                const ssize_t got = ::read(m_out, chunk, sizeof chunk);
                // End of file means tshark has gone, for instance with 127 when execlp failed, so
                // further probes would be pointless.
                if (got <= 0) {
                    return false;
                }
                m_text.append(chunk, static_cast<std::size_t>(got));
                if (m_text.find(probePort) != std::string::npos &&
                    m_text.find(mark) != std::string::npos) {
                    return true;
                }
            }
            // Once the output pauses, the port alone is enough, whether or not the info column
            // shows the mark's text.
            if (m_text.find(probePort) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    const std::string& text() const { return m_text; }
    void forget() { m_text.clear(); }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

class NoSink final : public ServiceRequestSink {
  public:
    void serviceRequested() override {}
};

TEST(Vxi11Capture, TsharkFindsNoMalformedPacket)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "tshark is not installed: skipped\n");
        std::_Exit(77);
    }
    scripted_rpc::ScriptedDevice device;
    device.answer = "BENCH,VXI,0,1\n";
    LiveDissection tshark(device.corePort(), device.abortPort());
    ASSERT_TRUE(tshark.seen("start")) << "tshark never showed the capture running";
    // Without this the "|9" of the first probe would still be in the text, and seen("end") could
    // return before the session's packets were read.
    tshark.forget();
    {
        // The inner scope closes the session before the last probe, so DESTROY_LINK is on the wire
        // ahead of "end".
        OpenedConnection opened =
            tcpip::openVxi11(parseResourceName("TCPIP0::127.0.0.1::inst0::INSTR"), 2000ms);
        ASSERT_EQ(opened.status, VI_SUCCESS);
        InstrumentConnection& session = *opened.connection;
        session.setReadTermination({'\n', true});
        EXPECT_EQ(session.write("*IDN?\n", true, 1000ms), VI_SUCCESS);
        EXPECT_EQ(session.read(100, 1000ms).status, VI_SUCCESS_TERM_CHAR);
        std::uint8_t statusByte = 0;
        EXPECT_EQ(session.readStatusByte(statusByte, 1000ms), VI_SUCCESS);
        EXPECT_EQ(session.clear(1000ms), VI_SUCCESS);
        EXPECT_EQ(session.assertTrigger(1000ms), VI_SUCCESS);
        EXPECT_EQ(session.lockDevice(VI_EXCLUSIVE_LOCK, {}, 1000ms), VI_SUCCESS);
        session.unlockDevice(VI_EXCLUSIVE_LOCK);
        NoSink sink;
        EXPECT_EQ(session.watchServiceRequests(&sink), VI_SUCCESS);
        EXPECT_EQ(session.watchServiceRequests(nullptr), VI_SUCCESS);
        EXPECT_EQ(session.write(std::string(5000, 'd'), true, 1000ms), VI_SUCCESS);
        // A read the device sits on, ended by viTerminate through the abort channel.
        {
            const std::lock_guard lock(device.mutex);
            device.hostility = scripted_rpc::Hostility::Silent;
        }
        std::thread reader([&] { EXPECT_EQ(session.read(100, 5000ms).status, VI_ERROR_ABORT); });
        {
            std::unique_lock lock(device.mutex);
            // The *IDN? answer was read request 1 and the reader thread's is request 2. Waiting
            // for it ensures there is a call in progress for cancelCall() to abort.
            ASSERT_TRUE(
                device.changed.wait_for(lock, 5s, [&] { return device.readRequests.size() == 2; }));
        }
        EXPECT_TRUE(session.cancelCall());
        reader.join();
        session.resumeCalls();
    }
    ASSERT_TRUE(tshark.seen("end"));
    const std::string& lines = tshark.text();
    // A malformed packet has its third field set, or "Malformed" in its info.
    EXPECT_EQ(lines.find("Malformed"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("|1|"), std::string::npos) << lines;
    // Finding nothing malformed proves little if nothing was decoded, so each procedure's name
    // must also appear in the output.
    for (const char* call :
         {"CREATE_LINK", "DEVICE_WRITE", "DEVICE_READ", "DEVICE_READSTB", "DEVICE_CLEAR",
          "DEVICE_TRIGGER", "DEVICE_LOCK", "DEVICE_UNLOCK", "CREATE_INTR_CHAN", "DEVICE_ENABLE_SRQ",
          "DESTROY_LINK", "DEVICE_ABORT"}) {
        EXPECT_NE(lines.find(call), std::string::npos) << call << " not dissected:\n" << lines;
    }
}

} // namespace
