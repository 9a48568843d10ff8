// The instructions one VISA call costs, counted by callgrind rather than timed: SEND+READ made
// directly (the calls the instrument table makes), or discovery of N instruments. Any VISA
// library may be given by path, so that the simulated library of an older commit can be
// counted by the same program. bench/callgrind-costs runs it.
#include "discovery.h"
#include "instrument_table.h"
#include "text_buffer.h"
#include "visa_loader.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* kCommand = ":MEAS:VOLT:DC?";

// callgrind counts only inside these (--toggle-collect), so loading and set-up are left out.
extern "C" __attribute__((noinline)) void measuredSendRead(const VisaFunctions* visa,
                                                           ViSession session, int pairs)
{
    std::array<char, TextBuffer200::kCharacters + 2> answer{};
    for (int i = 0; i < pairs; ++i) {
        visaPrintf(*visa, session, "%s\n", kCommand);
        ViInt32 count = static_cast<ViInt32>(TextBuffer200::kCharacters) + 1;
        visaScanf(*visa, session, "%#t", &count, answer.data());
    }
}

extern "C" __attribute__((noinline)) std::size_t measuredDiscovery(const VisaFunctions* visa,
                                                                   InstrumentTable& table)
{
    return discoverInstruments(visa, table).size();
}

int usage()
{
    std::fprintf(stderr, "usage: call_cost <library> send-read <pairs> | discovery <count>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return usage();
    }
    const std::string what = argv[2];
    const int count = std::atoi(argv[3]);
    const std::string config = "/tmp/benchtalk-call-cost-" + std::to_string(::getpid()) + ".conf";
    {
        std::ofstream file(config);
        if (what == "send-read") {
            file << "instrument USB0::0x5A5A::0x0001::BENCH01::INSTR\n"
                 << "reply " << kCommand << " +1.23456789E+00\n";
        } else {
            file << "generic " << count << "\n";
        }
    }
    ::setenv("BENCHTALK_SIM_CONFIG", config.c_str(), 1);
    ::unsetenv("BENCHTALK_SIM_LOG");
    const VisaLoadResult loaded = loadVisaLibraryFrom({argv[1]});
    if (loaded.library == nullptr) {
        std::fprintf(stderr, "%s\n", loaded.error.c_str());
        return 1;
    }
    const VisaFunctions* visa = &loaded.library->functions();
    InstrumentTable table;
    int status = 0;
    if (what == "send-read") {
        discoverInstruments(visa, table);
        measuredSendRead(visa, table.sessions[0], count);
    } else if (what == "discovery") {
        status = measuredDiscovery(visa, table) == static_cast<std::size_t>(count) ? 0 : 1;
    } else {
        status = usage();
    }
    closeSessions(visa, table);
    std::remove(config.c_str());
    return status;
}
