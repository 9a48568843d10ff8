// BenchTalk: the window, on the VISA library the system provides or our own USBTMC backend.
#include "instrument_table.h"
#include "tambril_visa_demo.h"
#include "termination_signals.h"
#include "visa_loader.h"

#ifdef BENCHTALK_HAS_USBTMC
#include "builtin_backend.h"
#endif

#include <QApplication>

#include <cstdio>
#include <string>
#include <utility>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // Ties the window to benchtalk.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("benchtalk"));
    const TerminationSignals terminationSignals;

    // The one place that chooses the VISA functions the window talks through: an installed
    // library first, else our own USBTMC backend where it is built.
    VisaLoadResult loaded = loadVisaLibrary();
    // A library found but unusable is named in the list too, or it would pass for an empty bench;
    // so also when the backend stands in for it.
    const std::string unusable = loaded.unusable;
    if (!loaded.library) {
#ifdef BENCHTALK_HAS_USBTMC
        VisaLoadResult backend =
            loadBuiltinBackend(QCoreApplication::applicationDirPath().toStdString());
        if (backend.library) {
            std::fprintf(stderr, "benchtalk: %s; using the built-in USBTMC backend\n",
                         loaded.error.c_str());
            loaded = std::move(backend);
        } else {
            std::fprintf(stderr, "benchtalk: %s; the built-in USBTMC backend: %s\n",
                         loaded.error.c_str(), backend.error.c_str());
        }
#else
        std::fprintf(stderr, "benchtalk: %s\n", loaded.error.c_str());
#endif
    }
    const VisaFunctions* visa = loaded.library ? &loaded.library->functions() : nullptr;

    InstrumentTable table;
    TAMBRIL_VISA_demo window(visa, table, unusable);
    QObject::connect(&terminationSignals, &TerminationSignals::received, &window, &QWidget::close);
    window.show(); // discovery runs once the window is on screen
    return QApplication::exec();
}
