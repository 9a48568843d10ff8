/*
 * Checks one served route after another as a LAN client would. runServedChecks sets the context
 * and runs four checks in turn, and each opens its own Client or two, closed again when the check
 * returns. A failing call doesn't stop the run: its status ends up in the detail of the check's
 * line. The sessions end with each check but the instrument behind them is the same, so a check
 * that changes its settings puts them back.
 */
#include "serve_guest_clients.h"

#include "emulated_instrument.h"
#include "guest_report.h"
#include "visa_status.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the opening of a session, its reads and writes, the wait for an event and the locks that
// are expected to succeed.
constexpr ViUInt32 kTimeoutMs = 5000;
// Past three of the server's largest messages as the guest runs it (serve_guest_check.cpp), so
// a HiSLIP answer comes in several Data messages; small, as the library's USB reads in a client
// are slow under emulation (some 0.4 MB/s).
constexpr std::size_t kBlockLength = 100'000;
constexpr std::uint16_t kRequestService = 0x40;

// One client: its own session, so its own connection and its own session in the server.
class Client {
  public:
    // Nothing is thrown: m_status keeps the status of the first call that failed, for opened() to
    // give. The time-out passed to viOpen covers the opening only, hence the attribute for later
    // reads and writes.
    Client(const AllOperations& visa, const std::string& resource) : m_visa(visa)
    {
        m_status = visa.viOpenDefaultRM(&m_rm);
        if (m_status == VI_SUCCESS) {
            m_status = visa.viOpen(m_rm, resource.c_str(), VI_NO_LOCK, kTimeoutMs, &m_vi);
        }
        if (m_status == VI_SUCCESS) {
            visa.viSetAttribute(m_vi, VI_ATTR_TMO_VALUE, kTimeoutMs);
        }
    }
    ~Client()
    {
        if (m_rm != VI_NULL) {
            m_visa.viClose(m_rm); // closes the session too
        }
    }
    // A copy would close the same resource manager a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ViStatus opened() const { return m_status; }
    ViSession vi() const { return m_vi; }
    ViStatus write(std::string_view bytes) const
    {
        ViUInt32 count = 0;
        return m_visa.viWrite(m_vi, reinterpret_cast<ViConstBuf>(bytes.data()),
                              static_cast<ViUInt32>(bytes.size()), &count);
    }
    // One viRead of up to `count` bytes; its status in `status`.
    std::string read(std::size_t count, ViStatus& status) const
    {
        // Cut to the bytes that came, which may be some even when the status is a failure. A read
        // that stops because the count is full gives VI_SUCCESS_MAX_CNT, so a caller that asks for
        // plain VI_SUCCESS also asks that the answer ended within its room.
        std::string data(count, '\0');
        ViUInt32 got = 0;
        status = m_visa.viRead(m_vi, reinterpret_cast<ViPBuf>(data.data()),
                               static_cast<ViUInt32>(count), &got);
        data.resize(got);
        return data;
    }
    // The answer without its line feed, or the failing call's status in brackets.
    std::string query(std::string_view message) const
    {
        // The bracketed texts can't equal an identity, so callers compare the result and need no
        // separate status.
        ViStatus status = write(std::string(message) + "\n");
        if (status != VI_SUCCESS) {
            return "(write: " + statusName(status) + ")";
        }
        // An answer that fills the 4096 bytes without ending is reported as a read status, not
        // returned cut short.
        std::string answer = read(4096, status);
        if (status != VI_SUCCESS) {
            return "(read: " + statusName(status) + ")";
        }
        if (!answer.empty() && answer.back() == '\n') {
            answer.pop_back();
        }
        return answer;
    }

  private:
    const AllOperations& m_visa;
    ViSession m_rm = VI_NULL;
    ViSession m_vi = VI_NULL;
    ViStatus m_status = VI_SUCCESS;
};

// What is wrong with an answer to "BLOCK? n" (header, data, line feed); "" when nothing is.
std::string blockMismatch(const std::string& answer, std::size_t length)
{
    const std::string header = blockHeader(length);
    const std::size_t total = header.size() + length + 1;
    if (answer.size() != total) {
        return std::to_string(answer.size()) + " of " + std::to_string(total) + " bytes";
    }
    if (answer.compare(0, header.size(), header) != 0) {
        return "wrong header";
    }
    for (std::size_t i = 0; i < length; ++i) {
        // char may be signed, so a data byte of 128 or more would compare as negative without the
        // cast. The position reported counts from the first data byte, not from the header.
        if (static_cast<std::uint8_t>(answer[header.size() + i]) != blockByte(i)) {
            return "wrong at data byte " + std::to_string(i);
        }
    }
    return answer.back() == '\n' ? "" : "no line feed last";
}

void checkIdentity(const AllOperations& visa, const ServedRoute& route)
{
    const Client client(visa, route.resource);
    // A failed opening becomes the answer's text, which then differs from the identity and shows
    // up in the check line.
    const std::string answer = client.opened() == VI_SUCCESS
                                   ? client.query("*IDN?")
                                   : "(open: " + statusName(client.opened()) + ")";
    check("*IDN? is the instrument's own", answer == route.identity, shownText(answer));
}

void checkBlock(const AllOperations& visa, const ServedRoute& route)
{
    const Client client(visa, route.resource);
    ViStatus status = client.write("BLOCK? " + std::to_string(kBlockLength) + "\n");
    // Started after the write, so the time shown is that of the read alone. When the write failed,
    // the answer stays empty and the mismatch reads as 0 bytes.
    const auto started = Clock::now();
    std::string answer;
    if (status == VI_SUCCESS) {
        // Room for more than the block, so that END, not the count, ends the read.
        answer = client.read(blockHeader(kBlockLength).size() + kBlockLength + 2, status);
    }
    const auto took = Clock::now() - started;
    const std::string mismatch = blockMismatch(answer, kBlockLength);
    check("a block of " + std::to_string(kBlockLength) +
              " bytes arrives exact in one viRead, ended by END",
          status == VI_SUCCESS && mismatch.empty(),
          statusName(status) + (mismatch.empty() ? "" : ", " + mismatch) + ", " +
              milliseconds(took));
}

void checkServiceRequest(const AllOperations& visa, const ServedRoute& route)
{
    const Client client(visa, route.resource);
    // The queue is enabled before *SRE lets the instrument raise a request, so that the request
    // can't come before the session listens. Each step runs only if the one before succeeded, so
    // the status reported is that of the first failure.
    ViStatus status = visa.viEnableEvent(client.vi(), VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL);
    if (status == VI_SUCCESS) {
        status = client.write("*SRE 16\n");
    }
    if (status == VI_SUCCESS) {
        status = client.write("*IDN?\n"); // the answer waiting sets MAV: a request
    }
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    const auto started = Clock::now();
    if (status == VI_SUCCESS) {
        status = visa.viWaitOnEvent(client.vi(), VI_EVENT_SERVICE_REQ, kTimeoutMs, &type, &event);
    }
    const auto waited = Clock::now() - started;
    // Only a wait that succeeded gave an event to close.
    if (status == VI_SUCCESS) {
        visa.viClose(event);
    }
    ViUInt16 statusByte = 0;
    // Polled before the answer is read, because reading it takes away the waiting message that MAV
    // stands for. A byte of 80 (64 + 16) passes; 16 alone, without the request bit, fails.
    const ViStatus read = visa.viReadSTB(client.vi(), &statusByte);
    ViStatus answered = VI_SUCCESS;
    // A plain read keeps the line feed, unlike query, so the comparison adds one to the identity.
    std::string answer = client.read(4096, answered);
    check("a service request (*SRE 16, an answer waiting) reaches the client's queue",
          status == VI_SUCCESS && type == VI_EVENT_SERVICE_REQ && read == VI_SUCCESS &&
              (statusByte & kRequestService) != 0 && answered == VI_SUCCESS &&
              answer == route.identity + "\n",
          statusName(status) + " after " + milliseconds(waited) + ", status byte " +
              std::to_string(statusByte) + ", answer " + shownText(answer));
    // The enable mask is the instrument's, not the session's: left at 16, it would let the answers
    // in later checks raise requests too.
    visa.viDisableEvent(client.vi(), VI_EVENT_SERVICE_REQ, VI_ALL_MECH);
    client.write("*SRE 0;*CLS\n");
}

void checkLock(const AllOperations& visa, const ServedRoute& route)
{
    const Client holder(visa, route.resource);
    const Client other(visa, route.resource);
    const ViStatus held = visa.viLock(holder.vi(), VI_EXCLUSIVE_LOCK, kTimeoutMs, nullptr, nullptr);
    // Both clients run on this one thread, so the holder can't unlock during the wait and the
    // time-out is certain if locking works. 200 ms keeps this expected failure short.
    const ViStatus refused = visa.viLock(other.vi(), VI_EXCLUSIVE_LOCK, 200, nullptr, nullptr);
    // Shows that the refused attempt left the holder's session and lock usable.
    const std::string answer = holder.query("*IDN?");
    const ViStatus released = visa.viUnlock(holder.vi());
    const ViStatus passed =
        visa.viLock(other.vi(), VI_EXCLUSIVE_LOCK, kTimeoutMs, nullptr, nullptr);
    // The second client must be able to use the instrument, not just get the lock.
    const std::string next = other.query("*IDN?");
    visa.viUnlock(other.vi());
    check("an exclusive lock one client holds refuses another's (VI_ERROR_TMO), then passes on",
          held == VI_SUCCESS && refused == VI_ERROR_TMO && answer == route.identity &&
              released == VI_SUCCESS && passed == VI_SUCCESS && next == route.identity,
          "held " + statusName(held) + ", refused " + statusName(refused) + ", holder's *IDN? " +
              shownText(answer) + ", released " + statusName(released) + ", then " +
              statusName(passed) + " and " + shownText(next));
}

} // namespace

void runServedChecks(const AllOperations& visa, const ServedRoute& route)
{
    // Set before the checks, as each check line is printed with the context in force.
    setCheckContext("served over " + route.protocol + ", " + route.resource);
    checkIdentity(visa, route);
    checkBlock(visa, route);
    checkServiceRequest(visa, route);
    checkLock(visa, route);
}
