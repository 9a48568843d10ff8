// Runs in the qemu guest (scripts/test-usb-guest --bench): the USBTMC backend against the kernel's
// usbtmc driver on the same emulated instrument, and discovery of one and of four instruments,
// in alternating rounds. Prints medians and "ratio" lines for scripts/bench.
// Usage: usbtmc_guest_bench discovery <gadget>...   (the first gadget stays plugged in)
//        usbtmc_guest_bench round-trip <gadget>     (the kernel's driver loaded)
//        usbtmc_guest_bench blocks <gadget>         (the kernel's driver loaded)
//        usbtmc_guest_bench service-request <gadget> (the kernel's driver loaded)
//        usbtmc_guest_bench queries <gadget> <count> (*IDN? alone, for strace to count)
#include "baseline_backend.h"
#include "block_bench.h"
#include "discovery.h"
#include "instrument_table.h"
#include "library_server.h"
#include "srq_bench.h"
#include "visa_functions.h"
#include "visa_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// Odd, so the median of a path's rounds is the middle measurement, at index 10.
constexpr int kRounds = 21;
constexpr int kQueriesPerRound = 100;
constexpr int kDiscoveriesPerRound = 5;
constexpr const char* kResource = "USB0::0x1209::0x0001::GT-0001::INSTR";

// Gives an empty string for a file that is missing, unreadable or empty. The UDC checks rely on
// this to read an unplugged gadget as "no controller".
std::string firstLine(const fs::path& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

bool writeLine(const fs::path& path, const std::string& text)
{
    std::ofstream file(path);
    file << text << '\n';
    // The stream buffers the text, so the kernel may only refuse it when close flushes. Testing
    // fail() after the close catches that, whereas the destructor would drop the error silently.
    file.close();
    return !file.fail();
}

// Polls up to 500 times with 20 ms between tries, so it gives up after about 10 seconds. The
// condition is tested before the first sleep, so one that already holds costs no delay.
bool waitFor(const std::function<bool()>& ready)
{
    for (int i = 0; i < 500; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void printRatio(double value, const char* what)
{
    std::printf("ratio %.3f  %s\n", value, what);
}

// The time per iteration of one round, taken around the whole round: the clock is read twice
// per round, never while waiting.
template <typename Body> double microsPerIteration(int iterations, Body body)
{
    // The first failed iteration ends the round with 0, a value no real round gives, so callers
    // can use it as the mark of failure.
    const auto started = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        if (!body()) {
            std::printf("usbtmc_guest_bench: an iteration failed\n");
            return 0;
        }
    }
    return Micros(Clock::now() - started).count() / iterations;
}

// --- discovery ---

fs::path udcFile(const std::string& gadget)
{
    // In configfs this file names the device controller a gadget is attached to. Writing a
    // controller's name plugs the gadget in, and writing an empty line unplugs it.
    return fs::path("/sys/kernel/config/usb_gadget") / gadget / "UDC";
}

// Counts first interfaces (names ending in ":1.0") whose class is fe, so hubs and other devices
// don't count. An unreadable directory gives 0 instead of an exception.
std::size_t interfacesOnTheBus()
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", error)) {
        const std::string name = entry.path().filename().string();
        count += name.ends_with(":1.0") && firstLine(entry.path() / "bInterfaceClass") == "fe";
    }
    return count;
}

// Brings the bus to exactly `wanted` instruments. Index 0 is never touched, so with four gadgets,
// wanted 1 unplugs gadgets 1 to 3 and wanted 4 plugs them back in. `udcs` must hold the controller
// names read while the gadgets were still attached, since an unplugged gadget's file no longer has
// one.
bool plugIn(const std::vector<std::string>& gadgets, const std::vector<std::string>& udcs,
            std::size_t wanted)
{
    for (std::size_t i = 1; i < gadgets.size(); ++i) {
        const bool in = i < wanted;
        // Writes only where the present state differs from the wanted one, so a gadget already in
        // place isn't plugged in again.
        if (in != !firstLine(udcFile(gadgets[i])).empty() &&
            !writeLine(udcFile(gadgets[i]), in ? udcs[i] : "")) {
            return false;
        }
    }
    // Enumerated, and its device node there for libusb to open.
    return waitFor([&] { return interfacesOnTheBus() == wanted; }) &&
           (std::this_thread::sleep_for(std::chrono::milliseconds{200}), true);
}

// --- the pyvisa-py peer, when the guest has Python (for the record, not a goal) ---

constexpr const char* kPyvisaPyScript = "/pyvisa_py_round.py";

bool havePyvisaPy()
{
    std::error_code error;
    return fs::exists(kPyvisaPyScript, error);
}

// Microseconds per iteration as the script measures them inside its own process.
std::optional<double> pyvisaPy(const std::string& arguments)
{
    // Standard error is merged into the output so that a Python traceback shows up in the failure
    // message below. It also means that anything the script prints ahead of its number makes the
    // parse fail.
    const std::string command =
        std::string("/usr/bin/python3 ") + kPyvisaPyScript + " " + arguments + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        output += chunk.data();
    }
    // pclose waits for the script and yields its exit status. It comes after the output has been
    // read to its end, so the script can't block on a full pipe.
    const int status = pclose(pipe);
    char* end = nullptr;
    const double micros = std::strtod(output.c_str(), &end);
    // Three things reject the run: a non-zero exit status, output that doesn't start with a number
    // (strtod leaves `end` at the start), and a time that isn't positive.
    if (status != 0 || end == output.c_str() || micros <= 0) {
        std::printf("usbtmc_guest_bench: pyvisa-py: %s\n", output.c_str());
        return std::nullopt;
    }
    return micros;
}

// Divides entry by entry and takes the median of the quotients, which is not the quotient of the
// two medians. Both lists must be in round order; entries beyond the shorter list are ignored.
double pairedMedian(const std::vector<double>& numerators, const std::vector<double>& denominators)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
        ratios.push_back(numerators[i] / denominators[i]);
    }
    return median(ratios);
}

// One complete discovery with a fresh table, so no session carries over from the previous pass.
// The sessions are closed before the result is judged, which puts the close inside the measured
// time and leaves nothing open on failure. A wrong number of entries fails the pass, as does one
// that doesn't start with "BenchTalk,".
bool discoverOnce(std::size_t expected)
{
    InstrumentTable table;
    const std::vector<std::string> entries = discoverInstruments(&libraryVisaFunctions(), table);
    closeSessions(&libraryVisaFunctions(), table);
    return entries.size() == expected &&
           std::all_of(entries.begin(), entries.end(),
                       [](const std::string& entry) { return entry.starts_with("BenchTalk,"); });
}

int benchDiscovery(const std::vector<std::string>& gadgets)
{
    std::vector<std::string> udcs;
    for (const std::string& gadget : gadgets) {
        // Has to run before the first plugIn, with every gadget attached: these names are what
        // plugIn writes back later, and unplugging erases them from the files.
        udcs.push_back(firstLine(udcFile(gadget)));
    }
    const std::size_t all = gadgets.size();
    std::vector<double> one;
    std::vector<double> many;
    std::vector<double> peerOne;
    const bool peer = havePyvisaPy();
    for (int round = 0; round < kRounds; ++round) {
        // The order swaps each round, so neither side always follows the replug.
        for (const std::size_t count :
             round % 2 == 0 ? std::array{std::size_t{1}, all} : std::array{all, std::size_t{1}}) {
            if (!plugIn(gadgets, udcs, count)) {
                std::printf("usbtmc_guest_bench: %zu instruments did not come up\n", count);
                return 1;
            }
            discoverOnce(count); // the first after a replug reads descriptors the kernel caches
            const double micros =
                microsPerIteration(kDiscoveriesPerRound, [&] { return discoverOnce(count); });
            (count == 1 ? one : many).push_back(micros);
            // The peer runs straight after the backend with the same single instrument plugged in,
            // so entry i of peerOne and of one belong to the same round.
            if (peer && count == 1) {
                const std::optional<double> peerMicros =
                    pyvisaPy("discovery " + std::to_string(kDiscoveriesPerRound));
                if (!peerMicros) {
                    return 1;
                }
                peerOne.push_back(*peerMicros);
            }
        }
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < one.size(); ++i) {
        // Cost per instrument when all are plugged in, relative to the cost of one alone. If four
        // take 4400 us and one takes 1000 us, the round gives 4400 / 4 / 1000 = 1.1, meaning each
        // instrument became 10% dearer.
        ratios.push_back(many[i] / static_cast<double>(all) / one[i]);
    }
    std::printf("discovery of 1 instrument: %.0f us; of %zu: %.0f us, %.0f us each (medians)\n",
                median(one), all, median(many), median(many) / static_cast<double>(all));
    printRatio(median(ratios), "USB discovery (open, *IDN?, close) per instrument, 4 / 1 "
                               "instrument (goal <= 1.0: must not grow with N)");
    if (peer) {
        std::printf("discovery of 1 instrument by pyvisa-py: %.0f us (median)\n", median(peerOne));
        printRatio(pairedMedian(peerOne, one),
                   "USB discovery of 1 instrument, pyvisa-py / backend (for the record)");
    }
    return 0;
}

// --- round trip ---

std::string interfaceOf(const std::string& gadget)
{
    // Gadget i is on dummy_udc.(i-1), whose host side is bus i.
    const std::string udc = firstLine(udcFile(gadget));
    // The gadget must be attached, as the number comes from its controller's name: "dummy_udc.2"
    // gives 2 + 1 = bus 3, hence "3-1:1.0", the first interface of the device on port 1.
    const int bus = std::stoi(udc.substr(udc.find('.') + 1)) + 1;
    return std::to_string(bus) + "-1:1.0";
}

// Does nothing when the interface is already where it should be, so consecutive paths on the same
// road cost no rebinding. Otherwise it writes the interface's name to the driver's bind or unbind
// file and waits until the entry under the driver has appeared or gone, so that the caller's next
// open meets the new state.
bool setKernelDriver(const std::string& interface, bool bound)
{
    const fs::path driver = "/sys/bus/usb/drivers/usbtmc";
    std::error_code error;
    if (fs::exists(driver / interface, error) == bound) {
        return true;
    }
    return writeLine(driver / (bound ? "bind" : "unbind"), interface) &&
           waitFor([&] { return fs::exists(driver / interface, error) == bound; });
}

// The driver's node is listed under the interface's usbmisc directory, so an entry "usbtmc0"
// becomes "/dev/usbtmc0". With the driver unbound that directory is missing, the iterator starts
// at its end and the result is empty.
std::optional<std::string> nodeOf(const std::string& interface)
{
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(fs::path("/sys/bus/usb/devices") / interface / "usbmisc", error)) {
        return "/dev/" + entry.path().filename().string();
    }
    return std::nullopt;
}

// Times *IDN? queries through whichever library's functions it is given. The road, libusb or the
// driver's node, isn't chosen here but follows from where the caller has left the interface.
// Returns microseconds per query, or 0 on failure.
double backendRound(const VisaFunctions& visa)
{
    ViSession manager = VI_NULL;
    ViSession session = VI_NULL;
    if (viFailed(visa.viOpenDefaultRM(&manager)) ||
        viFailed(visa.viOpen(manager, kResource, VI_NULL, VI_NULL, &session))) {
        std::printf("usbtmc_guest_bench: the backend cannot open %s\n", kResource);
        return 0;
    }
    std::array<char, 4096> buffer{};
    const auto query = [&] {
        // Set anew for each query, because the scan takes it as the buffer's size and gives it
        // back as the number of bytes read.
        ViInt32 count = static_cast<ViInt32>(buffer.size());
        return !viFailed(visaPrintf(visa, session, "*IDN?\n")) &&
               !viFailed(visaScanf(visa, session, "%#t", &count, buffer.data())) && count > 0;
    };
    // Ten unmeasured queries first, so that one-time costs after the open don't weigh on the
    // hundred that count.
    microsPerIteration(kQueriesPerRound / 10, query);
    const double micros = microsPerIteration(kQueriesPerRound, query);
    visa.viClose(manager);
    return micros;
}

// The yardstick for the other paths: the same query and the same warm-up as backendRound, but with
// bare system calls on the node. Returns 0 on failure.
double kernelRound(const std::string& node)
{
    const int fd = open(node.c_str(), O_RDWR);
    if (fd < 0) {
        std::printf("usbtmc_guest_bench: cannot open %s\n", node.c_str());
        return 0;
    }
    std::array<char, 4096> buffer{};
    const auto query = [&] {
        constexpr std::string_view command = "*IDN?\n";
        // A partial write counts as a failure, and a single read has to bring the answer.
        return write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size()) &&
               read(fd, buffer.data(), buffer.size()) > 0;
    };
    microsPerIteration(kQueriesPerRound / 10, query);
    const double micros = microsPerIteration(kQueriesPerRound, query);
    close(fd);
    return micros;
}

// The three ways to the same device: the backend's own USB path (the driver let go of the
// interface), plain write()/read() on the driver's node, and the backend through that node (the
// usual case on a desktop, where the driver holds every instrument).
// The previous main's library, where the guest has it, over libusb too.
enum class Path { Libusb, Kernel, BackendOnNode, PyvisaPy, Baseline };

int benchRoundTrip(const std::string& gadget)
{
    const std::string interface = interfaceOf(gadget);
    std::vector<Path> paths{Path::Libusb, Path::Kernel, Path::BackendOnNode};
    if (havePyvisaPy()) {
        paths.push_back(Path::PyvisaPy);
    }
    // Kept for the whole function, since its functions are called in round after round and its
    // presence decides what is printed at the end.
    const VisaLoadResult baseline = loadVisaLibraryFrom({kBaselineLibrary});
    if (baseline.library) {
        paths.push_back(Path::Baseline);
    }
    // Indexed by the value of Path. Positions in `paths` can differ: without Python, Baseline sits
    // at paths[3] but its times go to times[4].
    std::array<std::vector<double>, 5> times;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts with another path, so none always follows the driver's move.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // With all five paths, round 2 runs in the order BackendOnNode, PyvisaPy, Baseline,
            // Libusb, Kernel.
            const Path path = paths[(i + static_cast<std::size_t>(round)) % paths.size()];
            // These three open the device through libusb, so the kernel's driver must let go of
            // the interface first. The other two need it bound.
            const bool overLibusb =
                path == Path::Libusb || path == Path::PyvisaPy || path == Path::Baseline;
            if (!setKernelDriver(interface, !overLibusb)) {
                std::printf("usbtmc_guest_bench: cannot move %s\n", interface.c_str());
                return 1;
            }
            const std::optional<std::string> node = nodeOf(interface);
            // Only the Kernel path opens the node by name. An empty result is normal on the libusb
            // paths, where the driver is unbound.
            if (path == Path::Kernel && !node) {
                std::printf("usbtmc_guest_bench: no device node for %s\n", interface.c_str());
                return 1;
            }
            double micros = 0;
            if (path == Path::Kernel) {
                micros = kernelRound(*node);
            } else if (path == Path::PyvisaPy) {
                micros = pyvisaPy("round-trip " + std::string(kResource) + " " +
                                  std::to_string(kQueriesPerRound))
                             .value_or(0);
            } else if (path == Path::Baseline) {
                micros = backendRound(baseline.library->functions());
            } else {
                micros = backendRound(libraryVisaFunctions());
            }
            // Every path reports failure as 0, including pyvisa-py through value_or, so this one
            // test covers them. Stopping here also keeps a zero out of the ratios.
            if (micros <= 0) {
                // In the order of Path's enumerators, because the enum value is the index. A new
                // path needs its name at the same position.
                const char* names[] = {"over libusb", "write()+read() on the node",
                                       "backend through the node", "pyvisa-py",
                                       "the previous library over libusb"};
                std::printf("usbtmc_guest_bench: round %d %s failed\n", round,
                            names[static_cast<std::size_t>(path)]);
                return 1;
            }
            times[static_cast<std::size_t>(path)].push_back(micros);
        }
    }
    // Each round's times give a ratio, so a drift in the machine's speed between rounds (other
    // work on the host) cancels out; their median is the figure.
    const auto timesOf = [&](Path path) { return times[static_cast<std::size_t>(path)]; };
    // The kernel's own path is the denominator, so 1.0 means equal to plain write() and read(),
    // and 1.12 means 12% slower.
    const auto pairedRatio = [&](Path path) {
        return pairedMedian(timesOf(path), timesOf(Path::Kernel));
    };
    std::printf("*IDN? round trip: backend over libusb %.0f us, kernel driver %.0f us, backend "
                "through the driver's node %.0f us (medians)\n",
                median(times[0]), median(times[1]), median(times[2]));
    printRatio(pairedRatio(Path::Libusb),
               "USB *IDN? round trip, backend over libusb / write()+read() on the kernel's "
               "/dev/usbtmc (goal <= 1.12)");
    printRatio(pairedRatio(Path::BackendOnNode),
               "USB *IDN? round trip, backend through /dev/usbtmc / write()+read() on it "
               "(BenchTalk's own share where the kernel's driver holds the instrument)");
    if (baseline.library) {
        std::printf("*IDN? round trip through the previous main's library over libusb: %.0f us "
                    "(median)\n",
                    median(timesOf(Path::Baseline)));
        printRatio(pairedRatio(Path::Baseline),
                   "USB *IDN? round trip, previous main over libusb / write()+read() on the "
                   "kernel's /dev/usbtmc (for the record)");
        printRatio(pairedMedian(timesOf(Path::Libusb), timesOf(Path::Baseline)),
                   "USB *IDN? round trip over libusb, backend / previous main (for the record)");
    }
    // The lists of the optional paths are filled only when their peer was found, and median can't
    // take an empty one.
    if (havePyvisaPy()) {
        std::printf("*IDN? round trip through pyvisa-py: %.0f us (median)\n",
                    median(timesOf(Path::PyvisaPy)));
        printRatio(pairedMedian(timesOf(Path::PyvisaPy), timesOf(Path::Libusb)),
                   "USB *IDN? round trip, pyvisa-py / backend over libusb (for the record)");
    }
    return 0;
}

// Only the backend's queries over libusb, for strace to count their system calls: a run of
// `count` queries less a run of none is what the queries themselves cost.
int queriesOnly(const std::string& gadget, int count)
{
    // Releasing the interface first puts the queries on the libusb road.
    if (!setKernelDriver(interfaceOf(gadget), false)) {
        return 1;
    }
    const VisaFunctions& visa = libraryVisaFunctions();
    ViSession manager = VI_NULL;
    ViSession session = VI_NULL;
    if (viFailed(visa.viOpenDefaultRM(&manager)) ||
        viFailed(visa.viOpen(manager, kResource, VI_NULL, VI_NULL, &session))) {
        return 1;
    }
    std::array<char, 4096> buffer{};
    // A count of 0 skips the loop and leaves just the open and close, which is the run to
    // subtract. There is no warm-up and no clock reading, as either would add calls to the total.
    for (int i = 0; i < count; ++i) {
        ViInt32 got = static_cast<ViInt32>(buffer.size());
        if (viFailed(visaPrintf(visa, session, "*IDN?\n")) ||
            viFailed(visaScanf(visa, session, "%#t", &got, buffer.data()))) {
            return 1;
        }
    }
    visa.viClose(manager);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // With fewer than two arguments the mode stays empty, matches nothing and ends in the usage
    // text, so the branches below can rely on argv[2].
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "discovery") {
        return benchDiscovery(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (mode == "round-trip") {
        return benchRoundTrip(argv[2]);
    }
    if (mode == "queries" && argc > 3) {
        return queriesOnly(argv[2], std::atoi(argv[3]));
    }
    if (mode == "blocks") {
        // The bus number is the part before the dash: "3-1:1.0" gives 3.
        const std::string interface = interfaceOf(argv[2]);
        // The lambdas capture the interface's name by copy, so the benchmark can move the driver
        // without knowing about sysfs. Without the Python script the last member is an empty
        // std::function, which block_bench.h defines as "no Python".
        return benchBlocks({kResource, std::stoi(interface.substr(0, interface.find('-'))),
                            [=](bool bound) { return setKernelDriver(interface, bound); },
                            [=] { return nodeOf(interface); },
                            havePyvisaPy()
                                ? std::function(pyvisaPy)
                                : std::function<std::optional<double>(const std::string&)>()});
    }
    if (mode == "service-request") {
        const std::string interface = interfaceOf(argv[2]);
        // Has to name the very file the instrument writes its stamps to. Without a readable stamp
        // no latency can be computed and the first round fails.
        const char* stamp = std::getenv("BENCHTALK_SRQ_STAMP");
        return benchServiceRequests({kResource, stamp != nullptr ? stamp : "",
                                     [=](bool bound) { return setKernelDriver(interface, bound); },
                                     [=] { return nodeOf(interface); }});
    }
    std::fprintf(stderr,
                 "usage: %s discovery <gadget>... | round-trip <gadget> | blocks <gadget> | "
                 "service-request <gadget> | queries <gadget> <count>\n",
                 argv[0]);
    // Distinct from the 1 that a failed benchmark returns, so a calling script can tell wrong
    // arguments from a failed run.
    return 2;
}
