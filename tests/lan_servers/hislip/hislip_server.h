// An emulated HiSLIP instrument for the LAN tests: a server on loopback that answers as the
// emulated instrument does (tests/emulated_instrument/), with both channels of each session,
// both modes, versions 2.0 and 1.0, locks, the device clear handshake and service requests,
// and switches for the faults a client must survive. One thread serves every connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hislip_server {

// Where the server answers FatalError instead of going on.
enum class FatalStep {
    None,
    Initialize,      // instead of InitializeResponse
    AsyncInitialize, // instead of AsyncInitializeResponse
    MaximumMessageSize,
    Data,        // at the first Data or DataEnd
    DeviceClear, // at AsyncDeviceClear
    Lock,        // at AsyncLock
    StatusQuery, // at AsyncStatusQuery
};

struct ServerOptions {
    std::uint16_t port = 0; // 0: a free one (port() tells)
    // The highest version it speaks: 0x0200 (2.0) or 0x0100 (1.0); it answers the lower of
    // this and the client's.
    std::uint16_t version = 0x0200;
    bool prefersOverlapped = false;
    // The largest payload it takes in one message; a larger one is answered with Error.
    std::uint64_t maximumMessageSize = std::uint64_t{1} << 20;
    int subAddresses = 2; // hislip0 .. hislip<n-1>
    FatalStep fatalAt = FatalStep::None;
    bool staleMessageId = false;       // each answer is preceded by one under an older ID
    bool requestBetweenPieces = false; // an AsyncServiceRequest after an answer's first piece
    bool lockNeverGranted = false;     // an AsyncLock request is never answered
};

// Parses a fault or option word as the command line spells it ("fatal-at=data", "stale-id",
// ...) into `options`; false for a word it does not know.
bool applyOption(ServerOptions& options, const std::string& word);

class Server {
  public:
    // Listens on 127.0.0.1 and serves until destroyed.
    explicit Server(const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // 0 when it could not listen.
    std::uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace hislip_server
