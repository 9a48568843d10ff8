// benchtalk-serve: this machine's USB and serial instruments served to VISA clients on the
// network over HiSLIP and VXI-11, until SIGINT or SIGTERM; SIGHUP looks for instruments again.
#include "device_numbers.h"
#include "mdns_announce.h"
#include "protocol_server.h"
#include "serve_log.h"
#include "serve_options.h"
#include "served_resources.h"
#include "visa_status.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using namespace serve;

std::string executableFolder()
{
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string text(path, static_cast<std::size_t>(length));
    return text.substr(0, text.rfind('/'));
}

// BenchTalk's own library, as the app finds it: beside the install, then in the build tree.
std::unique_ptr<ServedLibrary> loadDefaultLibrary(std::string& error)
{
    const std::string folder = executableFolder();
    std::string tried;
    for (const char* relative :
         {BENCHTALK_SERVE_LIBRARY_INSTALLED, BENCHTALK_SERVE_LIBRARY_BUILT}) {
        const std::string path = folder + "/" + relative;
        if (::access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        return ServedLibrary::load(path, error);
    }
    error = "BenchTalk's VISA library is in none of " + tried + " (name one with --library)";
    return nullptr;
}

struct Servers {
    std::vector<std::unique_ptr<ProtocolServer>> running;
    std::vector<AnnouncedProtocol> protocols; // of those running
    std::unique_ptr<MdnsAnnouncement> announcement;
    void stop()
    {
        announcement.reset(); // withdrawn first: no client is sent to a server going away
        for (const auto& server : running) {
            server->stop();
        }
        running.clear();
        protocols.clear();
    }
};

// Each protocol's server that is built; false when none could start.
bool startServers(const ServeContext& context, bool announce, Servers& servers)
{
    struct Protocol {
        const char* name;
        std::unique_ptr<ProtocolServer> (*start)(const ServeContext&, std::string&);
        std::uint16_t port;
        DeviceNameKind kind;
    };
    const Protocol protocols[] = {
#ifdef BENCHTALK_SERVE_HISLIP
        {"HiSLIP", startHislipServer, context.settings.hislipPort, DeviceNameKind::Hislip},
#endif
#ifdef BENCHTALK_SERVE_VXI11
        {"VXI-11", startVxi11Server, context.settings.portmapperPort, DeviceNameKind::Vxi11},
#endif
        {nullptr, nullptr, 0, DeviceNameKind::Hislip},
    };
    for (const Protocol& protocol : protocols) {
        if (protocol.start == nullptr) {
            continue;
        }
        std::string error;
        std::unique_ptr<ProtocolServer> server = protocol.start(context, error);
        if (server == nullptr) {
            logLine(std::string(protocol.name) + " not served: " + error);
            continue;
        }
        logLine(std::string(protocol.name) + " served on port " + std::to_string(server->port()));
        servers.running.push_back(std::move(server));
        if (protocol.port != 0) { // a port chosen at run time is nothing to announce
            servers.protocols.push_back({protocol.kind, protocol.port});
        }
    }
    if (announce) {
        servers.announcement =
            MdnsAnnouncement::start(context.catalog, context.settings, servers.protocols);
    }
    return !servers.running.empty();
}

// The instruments found now, each under its number; the mapping printed, one line each.
InstrumentCatalog catalogNow(const VisaCalls& visa, ViSession resourceManager,
                             const ServeOptions& options)
{
    std::string error;
    const std::vector<std::string> resources = findServedResources(visa, resourceManager, error);
    if (!error.empty()) {
        logLine(error);
    }
    DeviceNumbers numbers = readDeviceNumbers(options.devicesFile);
    for (const std::string& problem : numbers.problems) {
        logLine(problem);
    }
    std::vector<ServedInstrument> instruments = numberInstruments(numbers, resources);
    if (numbers.changed && !writeDeviceNumbers(options.devicesFile, numbers, error)) {
        // The numbers hold for this run; the next may number a newcomer differently.
        logLine(error);
    }
    if (instruments.empty()) {
        logLine("no USB or serial instrument found; none served until one is (SIGHUP looks "
                "again)");
    }
    for (const ServedInstrument& instrument : instruments) {
        std::cout << InstrumentCatalog::deviceName(DeviceNameKind::Hislip, instrument.number) << ' '
                  << InstrumentCatalog::deviceName(DeviceNameKind::Vxi11, instrument.number) << "  "
                  << instrument.resourceName << '\n';
    }
    std::cout.flush();
    return InstrumentCatalog(std::move(instruments));
}

bool sameInstruments(const InstrumentCatalog& a, const InstrumentCatalog& b)
{
    if (a.instruments().size() != b.instruments().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.instruments().size(); ++i) {
        if (a.instruments()[i].number != b.instruments()[i].number ||
            a.instruments()[i].resourceName != b.instruments()[i].resourceName) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    const std::optional<ServeOptions> options =
        parseServeOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "benchtalk-serve: " << error << '\n';
        return 2;
    }
    if (options->help) {
        std::cout << serveUsage();
        return 0;
    }
    if (options->version) {
        std::cout << "benchtalk-serve " << BENCHTALK_SERVE_VERSION << '\n';
        return 0;
    }

    // Blocked before any thread exists, so every thread the library or a server starts
    // inherits the mask and the signals reach only the wait below. A client gone mid-send is
    // an error of that send, never the end of the server.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::unique_ptr<ServedLibrary> library =
        options->library.empty() ? loadDefaultLibrary(error)
                                 : ServedLibrary::load(options->library, error);
    if (library == nullptr) {
        std::cerr << "benchtalk-serve: " << error << '\n';
        return 1;
    }
    const VisaCalls& visa = library->calls();
    ViSession resourceManager = 0;
    const ViStatus opened = visa.viOpenDefaultRM(&resourceManager);
    if (opened < VI_SUCCESS) {
        std::cerr << "benchtalk-serve: viOpenDefaultRM on " << library->fileName() << ": "
                  << statusName(opened) << '\n';
        return 1;
    }
    logLine("serving the instruments of " + library->fileName());

    auto catalog = std::make_unique<InstrumentCatalog>(catalogNow(visa, resourceManager, *options));
    auto context = std::make_unique<ServeContext>(
        ServeContext{visa, resourceManager, *catalog, options->settings});
    Servers servers;
    if (!startServers(*context, options->announce, servers)) {
        std::cerr << "benchtalk-serve: no protocol could be served\n";
        visa.viClose(resourceManager);
        return 1;
    }

    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) {
            continue;
        }
        if (signal != SIGHUP) {
            logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        auto found =
            std::make_unique<InstrumentCatalog>(catalogNow(visa, resourceManager, *options));
        if (sameInstruments(*found, *catalog)) {
            logLine("looked again: the same instruments");
            continue;
        }
        // The servers hold the catalog for their whole run: they start afresh on the new one,
        // and their clients connect again.
        logLine("the instruments changed: serving the new set, clients reconnect");
        servers.stop();
        catalog = std::move(found);
        context = std::make_unique<ServeContext>(
            ServeContext{visa, resourceManager, *catalog, options->settings});
        if (!startServers(*context, options->announce, servers)) {
            std::cerr << "benchtalk-serve: no protocol could be served\n";
            visa.viClose(resourceManager);
            return 1;
        }
    }
    servers.stop();
    visa.viClose(resourceManager);
    return 0;
}
