// BenchTalk: the window, on the VISA library the system provides or our own USBTMC backend.
#include "instrument_table.h"
#include "tambril_visa_demo.h"
#include "termination_signals.h"
#include "visa_loader.h"

#ifdef BENCHTALK_HAS_USBTMC
#include "usbtmc_visa.h"
#endif

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Ties the window to benchtalk.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("benchtalk"));
    const TerminationSignals terminationSignals;

    // The one place that chooses the VISA functions the window talks through: an installed
    // library first, else our own USBTMC backend where it is built.
    const VisaLoadResult loaded = loadVisaLibrary();
    const VisaFunctions* visa = loaded.library ? &loaded.library->functions() : nullptr;
    if (visa == nullptr) {
#ifdef BENCHTALK_HAS_USBTMC
        visa = &usbtmcVisaFunctions();
        std::fprintf(stderr, "benchtalk: %s; using the built-in USBTMC backend\n",
                     loaded.error.c_str());
#else
        std::fprintf(stderr, "benchtalk: %s\n", loaded.error.c_str());
#endif
    }

    InstrumentTable table;
    // A library found but unusable is named in the list too, or it would pass for an empty bench.
    TAMBRIL_VISA_demo window(visa, table, loaded.unusable);
    QObject::connect(&terminationSignals, &TerminationSignals::received, &window, &QWidget::close);
    window.show(); // discovery runs once the window is on screen
    return QApplication::exec();
}
