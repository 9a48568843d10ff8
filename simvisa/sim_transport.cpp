/*
 * Builds a bus of simulated instruments from the environment's configuration and connects sessions
 * to them. SimTransport::openBus loads the configuration into a SimBus, whose open finds an
 * instrument by canonical name and wraps it in a SimConnection. The connection forwards writes,
 * reads, polls and triggers to its instrument, so sessions opened on the same name share one
 * answer queue and one set of status registers. What belongs to a session alone is its wait flags
 * and its service request sink.
 */
#include "sim_transport.h"

#include "config_file.h"
#include "resource_names.h"
#include "usb_attributes.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

// "Maker,Model,Serial,Version": the parts of an identity that USB strings would carry.
std::string identityField(const std::string& idn, std::size_t index)
{
    // For "Maker,Model,Serial,Version" and index 1, the loop finds the comma at 5 and sets start
    // to 6; the next comma is at 11, which gives "Model". An identity with too few commas gives an
    // empty string.
    std::size_t start = 0;
    for (std::size_t i = 0; i < index && start != std::string::npos; ++i) {
        start = idn.find(',', start);
        start = start == std::string::npos ? start : start + 1;
    }
    if (start == std::string::npos) {
        return {};
    }
    // A line end closes a field too, so the terminator of the identity answer stays out of its
    // last field.
    const std::size_t end = idn.find_first_of(",\r\n", start);
    return idn.substr(start, end == std::string::npos ? end : end - start);
}

std::uint16_t hexField(const std::string& text)
{
    unsigned value = 0;
    // std::from_chars takes no "0x" prefix in base 16, so it is skipped first. Text that does not
    // begin with a hex digit after that leaves value at 0.
    const std::string_view digits = std::string_view(text).substr(text.starts_with("0x") ? 2 : 0);
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return static_cast<std::uint16_t>(value);
}

class SimConnection : public InstrumentConnection {
  public:
    explicit SimConnection(SimInstrument& instrument) : m_instrument(instrument) {}
    SimConnection(const SimConnection&) = delete;
    SimConnection& operator=(const SimConnection&) = delete;
    ~SimConnection() override
    {
        // The instrument outlives this connection and would go on calling the sink. unwatch takes
        // the mutex held during notification, so it returns only after a notification under way
        // has finished.
        if (m_watcher != nullptr) {
            m_instrument.unwatch(m_watcher);
        }
    }

    InstrumentDescription describe() const override
    {
        const InstrumentConfig& config = m_instrument.config();
        InstrumentDescription description;
        description.resourceName = config.resourceName;
        // A USB488 device's requests; its answers stay queued across writes (no read ahead).
        description.capabilities.statusByte = config.usb488;
        description.capabilities.trigger = config.usb488;
        description.capabilities.remoteLocal = config.usb488;
        description.capabilities.serviceRequests = config.usb488;
        // USB0::<vendor>::<product>::<serial>::INSTR, as a USB device would give them.
        auto usb = std::make_shared<UsbAttributes>();
        std::vector<std::string> parts;
        // Splits at each "::": "USB0::0x1234::0x5678::SN1::INSTR" gives five parts, of which 1 to
        // 3 are used below. The last part has no separator after it, and its npos ends the loop.
        for (std::size_t at = 0; at != std::string::npos;) {
            const std::size_t next = config.resourceName.find("::", at);
            parts.push_back(
                config.resourceName.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 2;
        }
        if (parts.size() >= 4) {
            usb->vendorId = hexField(parts[1]);
            usb->productId = hexField(parts[2]);
            usb->serialNumber = parts[3];
        }
        usb->manufacturerName = identityField(config.idn, 0);
        usb->modelName = identityField(config.idn, 1);
        usb->usb488 = config.usb488;
        usb->ieee4882 = config.usb488;
        description.attributes = std::move(usb);
        return description;
    }

    ViStatus write(std::string_view bytes, bool endOfMessage, std::chrono::milliseconds) override
    {
        // Complete commands are executed inside this call, so a write has nothing to wait for and
        // the time-out goes unused.
        m_instrument.receive(bytes, endOfMessage);
        return VI_SUCCESS;
    }

    ReadResult read(std::size_t maxBytes, std::chrono::milliseconds timeout) override
    {
        if (auto answer = m_instrument.takeAnswer(maxBytes)) {
            // A 10-character answer read 4 at a time gives 4 and 4 with VI_SUCCESS_MAX_CNT, then 2
            // with VI_SUCCESS. An answer of exactly maxBytes is complete at once.
            return {answer->complete ? VI_SUCCESS : VI_SUCCESS_MAX_CNT, std::move(answer->text)};
        }
        // Nothing to read: a real bus waits out the whole time-out before giving up, unless
        // the session is closed meanwhile. Only this session waits: the core holds nothing
        // but this instrument's turn.
        std::unique_lock<std::mutex> held(m_waitMutex);
        // The flags are tested before sleeping, so an interrupt or cancel that came earlier aborts
        // at once. An answer already queued is still returned, as it is looked for first.
        if (m_woken.wait_for(held, timeout, [this] { return m_interrupted || m_cancelled; })) {
            return {VI_ERROR_ABORT, {}};
        }
        return {VI_ERROR_TMO, {}};
    }

    void interrupt() override
    {
        {
            const std::lock_guard<std::mutex> held(m_waitMutex);
            // Set under the mutex so that a read between its test and its sleep cannot miss the
            // wake-up. Nothing resets it: later reads that find no answer abort too.
            m_interrupted = true;
        }
        m_woken.notify_all();
    }

    bool cancelCall() override
    {
        {
            const std::lock_guard<std::mutex> held(m_waitMutex);
            m_cancelled = true;
        }
        m_woken.notify_all();
        return true;
    }

    void resumeCalls() override
    {
        const std::lock_guard<std::mutex> held(m_waitMutex);
        m_cancelled = false;
    }

    ViStatus clear(std::chrono::milliseconds) override
    {
        // The answers dropped are the instrument's, so other sessions on it lose them as well.
        m_instrument.clear();
        return VI_SUCCESS;
    }

    ViStatus readStatusByte(std::uint8_t& statusByte, std::chrono::milliseconds) override
    {
        statusByte = m_instrument.serialPoll();
        return VI_SUCCESS;
    }

    ViStatus watchServiceRequests(ServiceRequestSink* sink) override
    {
        const std::lock_guard<std::mutex> held(m_watchMutex);
        if (m_watcher != nullptr) {
            // The old sink goes before the new one is registered, so one connection has at most
            // one; a null sink just ends the watching.
            m_instrument.unwatch(m_watcher);
        }
        m_watcher = sink;
        if (sink != nullptr) {
            m_instrument.watch(sink);
        }
        return VI_SUCCESS;
    }

    ViStatus assertTrigger(std::chrono::milliseconds) override
    {
        m_instrument.trigger();
        return VI_SUCCESS;
    }

    ViStatus remote(RemoteRequest request, std::chrono::milliseconds) override
    {
        m_instrument.remote(request);
        return VI_SUCCESS;
    }

  private:
    SimInstrument& m_instrument; // the bus outlives every session on it
    std::mutex m_waitMutex;
    std::condition_variable m_woken;
    bool m_interrupted = false;
    bool m_cancelled = false; // the call under way is terminated, until resumeCalls()
    std::mutex m_watchMutex;
    ServiceRequestSink* m_watcher = nullptr; // under m_watchMutex
};

} // namespace

// m_faults reads m_config, not the moved-from parameter, which relies on m_config being declared
// first.
SimBus::SimBus(SimConfig config) : m_config(std::move(config)), m_faults(m_config.faults)
{
    m_instruments.reserve(m_config.instruments.size());
    for (InstrumentConfig& instrument : m_config.instruments) {
        // The name must be read before the instrument's configuration is moved away below. The
        // size before push_back is the new instrument's index; for a duplicate name emplace keeps
        // the first.
        m_instrumentByName.emplace(canonicalResourceName(instrument.resourceName),
                                   m_instruments.size());
        m_instruments.push_back(
            std::make_unique<SimInstrument>(std::move(instrument), m_config.timeout));
    }
    // Only moved-from entries are left here; from now on each SimInstrument holds its own
    // configuration.
    m_config.instruments.clear();
}

std::vector<std::string> SimBus::resourceNames()
{
    std::vector<std::string> names;
    names.reserve(m_instruments.size());
    for (const std::unique_ptr<SimInstrument>& instrument : m_instruments) {
        names.push_back(instrument->config().resourceName);
    }
    return names;
}

OpenedConnection SimBus::open(std::string_view name, std::chrono::milliseconds)
{
    const auto found = m_instrumentByName.find(canonicalResourceName(name));
    if (found == m_instrumentByName.end()) {
        return {VI_ERROR_RSRC_NFOUND, nullptr};
    }
    SimInstrument& instrument = *m_instruments[found->second];
    // An instrument set to fail on opening is still listed by resourceNames.
    if (const auto failure = instrument.config().openFailure) {
        return {*failure, nullptr};
    }
    return {VI_SUCCESS, std::make_unique<SimConnection>(instrument), instrument.timeout()};
}

OpenedBus SimTransport::openBus()
{
    ConfigLoad load = loadConfigFromEnvironment();
    if (!load.error.empty()) {
        // The status alone cannot say what is wrong with the configuration, so the reason goes to
        // stderr.
        std::fprintf(stderr, "simulated VISA library: %s\n", load.error.c_str());
        return {VI_ERROR_SYSTEM_ERROR, nullptr};
    }
    return {VI_SUCCESS, std::make_unique<SimBus>(std::move(load.config))};
}
