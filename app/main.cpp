// BenchTalk: the window, on the VISA library the system provides or our own.
#include "display_check.h"
#include "instrument_table.h"
#include "kept_library.h"
#include "tambril_visa_demo.h"
#include "termination_signals.h"
#include "text_encoding.h"
#include "visa_loader.h"

#ifdef BENCHTALK_HAS_BUILTIN_LIBRARY
#include "builtin_backend.h"
#endif

#include <QApplication>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace {

// The one place that chooses the VISA functions the window talks through: an installed
// library first, else our own VISA library where it is built. A library found but unusable
// is named in the list too, or it would pass for an empty bench; so also when the backend
// stands in for it.
VisaChoice loadLibrary(VisaLoadResult& loaded, [[maybe_unused]] const std::string& appDir)
{
    loaded = loadVisaLibrary();
    const std::string unusable = loaded.unusable;
    if (!loaded.library) {
#ifdef BENCHTALK_HAS_BUILTIN_LIBRARY
        VisaLoadResult backend = loadBuiltinBackend(appDir);
        if (backend.library) {
            std::fprintf(stderr, "benchtalk: %s; using the built-in VISA library\n",
                         loaded.error.c_str());
            loaded = std::move(backend);
        } else {
            std::fprintf(stderr, "benchtalk: %s; the built-in VISA library: %s\n",
                         loaded.error.c_str(), backend.error.c_str());
        }
#else
        std::fprintf(stderr, "benchtalk: %s\n", loaded.error.c_str());
#endif
    }
    if (!loaded.library) {
        return {nullptr, unusable};
    }
    keepLoadedUntilExit(loaded.library->functions());
    return {&loaded.library->functions(), unusable};
}

} // namespace

int main(int argc, char* argv[])
{
    if (const std::optional<std::string> missing = missingDisplay(argc, argv)) {
        std::fprintf(stderr, "%s\n", missing->c_str());
        return 1;
    }
    QApplication app(argc, argv);
    // Ties the window to benchtalk.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("benchtalk"));
    // Before any library can change either.
    keepInstrumentEncoding();
    ignoreBrokenPipes();

    // Loaded on the window's VISA thread, so a slow library does not keep the window away.
    VisaLoadResult loaded;
    const std::string appDir = QCoreApplication::applicationDirPath().toStdString();
    InstrumentTable table;
    TAMBRIL_VISA_demo window([&loaded, appDir] { return loadLibrary(loaded, appDir); }, table);

    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, &window, &QWidget::close);
    // Ours again once the library is in: one that sets its own handlers, or ignores a signal,
    // when it loads does not take over the end of the run.
    QObject::connect(&window, &TAMBRIL_VISA_demo::libraryLoaded, &terminationSignals,
                     &TerminationSignals::reinstall);
    window.show(); // the library loads and the search runs once the window is on screen
    return QApplication::exec();
}
