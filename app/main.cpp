// BenchTalk: the window, on the VISA library the system provides.
#include "instrument_table.h"
#include "tambril_visa_demo.h"
#include "termination_signals.h"
#include "visa_loader.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const TerminationSignals terminationSignals;

    // The one place that chooses the VISA functions the window talks through.
    const VisaLoadResult loaded = loadVisaLibrary();
    const VisaFunctions* visa = loaded.library ? &loaded.library->functions() : nullptr;
    if (visa == nullptr) {
        std::fprintf(stderr, "benchtalk: %s\n", loaded.error.c_str());
    }

    InstrumentTable table;
    TAMBRIL_VISA_demo window(visa, table);
    QObject::connect(&terminationSignals, &TerminationSignals::received, &window, &QWidget::close);
    window.show(); // its first show runs discovery, before the window appears
    return QApplication::exec();
}
