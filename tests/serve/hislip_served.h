// The HiSLIP server started in this process (in the test's own network namespace) on the
// simulated library, serving the instruments of a configuration written for the test, and our
// own VISA library loaded beside it as a client loads it.
#pragma once

#include "all_operations.h"
#include "hislip_server.h"
#include "instrument_catalog.h"
#include "protocol_server.h"
#include "serve_settings.h"
#include "visa_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace served {

constexpr ViUInt32 kClientTimeoutMs = 2000;
constexpr unsigned kInstruments = 8;
constexpr unsigned kClientsPerInstrument = 8;

// Instrument i: identity "Brightbench Labs,SRV,<i>,1.0"; Q<c>? answers "A<i>-<c>" for its
// clients c; TERM? answers "left;right"; BLOCK? a block with ';' and '?' in it; WAV? a trace
// longer than a message; instrument 1 waits 30 s for an answer it never gets, instrument 0
// only 5 s, both longer than a client's time-out.
inline std::string configText()
{
    std::string text;
    for (unsigned i = 0; i < kInstruments; ++i) {
        text += "instrument USB0::0x5A5A::0x00AA::SRV000" + std::to_string(i) + "::INSTR\n";
        text += "  idn Brightbench Labs,SRV," + std::to_string(i) + ",1.0\\n\n";
        text += std::string("  timeout_ms ") + (i == 1 ? "30000" : "5000") + "\n";
        for (unsigned c = i; c < kInstruments * kClientsPerInstrument; c += kInstruments) {
            text += "  reply Q" + std::to_string(c) + "? A" + std::to_string(i) + "-" +
                    std::to_string(c) + "\\n\n";
        }
        text += "  reply TERM? left;right\\n\n";
        text += "  block BLOCK? ;?\"'{x*3000}\n";
        text += "  waveform WAV? 100000\n";
    }
    return text;
}

inline AllOperations& client()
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

// The server and what it serves, for one test.
class Served {
  public:
    explicit Served(std::chrono::milliseconds clientTimeout = std::chrono::milliseconds(10'000),
                    bool prefersOverlapped = false)
    {
        char path[] = "/tmp/serve-hislip-XXXXXX";
        const int fd = ::mkstemp(path);
        m_config = path;
        const std::string text = configText();
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        ::setenv("BENCHTALK_SIM_CONFIG", m_config.c_str(), 1);
        std::string error;
        m_library = serve::ServedLibrary::load(BENCHTALK_SIMULATED_LIBRARY, error);
        if (m_library == nullptr) {
            ADD_FAILURE() << error;
            return;
        }
        EXPECT_EQ(m_library->calls().viOpenDefaultRM(&m_rm), VI_SUCCESS);
        std::vector<serve::ServedInstrument> instruments;
        for (unsigned i = 0; i < kInstruments; ++i) {
            instruments.push_back(
                {i, "USB0::0x5A5A::0x00AA::SRV000" + std::to_string(i) + "::INSTR"});
        }
        m_catalog = serve::InstrumentCatalog(std::move(instruments));
        // Every loopback address, so that sessions of one process can be told apart by name.
        m_settings.listen = {{"0.0.0.0"}};
        m_settings.clientTimeout = clientTimeout;
        m_context = std::make_unique<serve::ServeContext>(
            serve::ServeContext{m_library->calls(), m_rm, m_catalog, m_settings});
        serve::hislip::HislipOptions options;
        options.prefersOverlapped = prefersOverlapped;
        m_server = serve::hislip::startServer(*m_context, options, error);
        EXPECT_NE(m_server, nullptr) << error;
    }
    ~Served()
    {
        if (m_server != nullptr) {
            stop();
        }
        if (m_library != nullptr && m_rm != VI_NULL) {
            m_library->calls().viClose(m_rm);
        }
        ::unlink(m_config.c_str());
    }
    bool running() const { return m_server != nullptr; }
    void stop()
    {
        m_server->stop();
        m_server.reset();
    }
    const serve::ServeSettings& settings() const { return m_settings; }

  private:
    std::string m_config;
    std::unique_ptr<serve::ServedLibrary> m_library;
    ViSession m_rm = VI_NULL;
    serve::InstrumentCatalog m_catalog;
    serve::ServeSettings m_settings;
    std::unique_ptr<serve::ServeContext> m_context;
    std::unique_ptr<serve::hislip::HislipServer> m_server;
};

// "TCPIP::127.0.0.<host>::hislip<device>::INSTR": another host address is another resource to
// our library, so its own lock bookkeeping stays out of what the server decides.
inline std::string resource(unsigned device, unsigned host = 1)
{
    return "TCPIP::127.0.0." + std::to_string(host) + "::hislip" + std::to_string(device) +
           "::INSTR";
}

} // namespace served
