/*
 * Builds the configuration for three simulated instruments, a multimeter, an oscilloscope and a
 * power supply, in code instead of parsing it from text. It also makes a stand-alone identity line
 * from a resource name.
 */
#include "builtin_instruments.h"

#include "binary_block.h"

namespace {

// Fields not passed here keep their InstrumentConfig defaults: USB488 support, no delay, never
// silent.
InstrumentConfig instrument(std::string name, std::string idn, std::vector<Measurement> measures)
{
    InstrumentConfig config;
    config.resourceName = std::move(name);
    config.idn = std::move(idn);
    config.measurements = std::move(measures);
    return config;
}

} // namespace

SimConfig builtInConfig()
{
    SimConfig config;
    // The order counts, since the waveform below goes to index 1. In a measurement, 1.23456 with
    // spread 0.0002 reads from 1.23436 to 1.23476.
    config.instruments = {
        instrument("USB0::0x5A5A::0x0101::DMM0001::INSTR",
                   "Brightbench Labs,BB-3400 Digital Multimeter,DMM0001,1.02\n",
                   {{"MEAS:VOLT:DC?", 1.23456, 0.0002, 5}}),
        instrument("USB0::0x5A5A::0x0202::OSC0001::INSTR",
                   "Brightbench Labs,BB-2204 Oscilloscope,OSC0001,2.10\n",
                   {{"MEAS:FREQ?", 1000.01, 0.009, 5}}),
        instrument("USB0::0x5A5A::0x0303::PSU0001::INSTR",
                   "Brightbench Labs,BB-1305 Power Supply,PSU0001,1.00\n",
                   {{"MEAS:CURR?", 0.25012, 0.00009, 4}, {"MEAS:VOLT?", 5.0001, 0.00009, 4}}),
    };
    // The oscilloscope's trace: 1000 samples, as a scope sends a waveform.
    config.instruments[1].replies.emplace_back("WAV:DATA?",
                                               definiteLengthBlock(sineWaveform(1000)));
    return config;
}

std::string defaultIdentity(const std::string& resourceName)
{
    // The serial is the part before "::INSTR" in a USB name; any other name gives its whole self.
    std::string serial = resourceName;
    const std::size_t end = resourceName.rfind("::");
    // For "USB0::0x5A5A::0x0101::DMM0001::INSTR" end is the separator before INSTR and start the
    // one before DMM0001, which leaves "DMM0001". "ASRL1::INSTR" has no second separator, so the
    // whole name serves.
    const std::size_t start = end == std::string::npos ? end : resourceName.rfind("::", end - 1);
    if (start != std::string::npos) {
        serial = resourceName.substr(start + 2, end - start - 2);
    }
    return "Brightbench Labs,SIM-100," + serial + ",1.0\n";
}
