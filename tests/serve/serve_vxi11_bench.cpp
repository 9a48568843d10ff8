/*
 * Loads a VISA library, lists its USB instruments into a catalog and serves them over VXI-11.
 * load() must succeed before start(), which builds the server's context from the library, session
 * and catalog that load() left behind.
 */
#include "serve_vxi11_bench.h"

#include <vector>

bool ServedBench::load(const std::string& libraryPath, std::string& error)
{
    library = serve::ServedLibrary::load(libraryPath, error);
    if (!library) {
        return false;
    }
    const serve::VisaCalls& visa = library->calls();
    if (visa.viOpenDefaultRM(&resourceManager) < VI_SUCCESS) {
        error = "no resource manager";
        return false;
    }
    std::vector<serve::ServedInstrument> instruments;
    ViFindList list = 0;
    ViUInt32 count = 0;
    char name[256] = {};
    if (visa.viFindRsrc(resourceManager, "USB?*INSTR", &list, &count, name) >= VI_SUCCESS) {
        for (ViUInt32 i = 0; i < count; ++i) {
            // viFindRsrc has already put the first name in the buffer, so viFindNext is asked only
            // from the second on.
            if (i > 0 && visa.viFindNext(list, name) < VI_SUCCESS) {
                break;
            }
            instruments.push_back({i, name});
        }
        visa.viClose(list);
    }
    catalog = serve::InstrumentCatalog(std::move(instruments));
    return true;
}

bool ServedBench::start(std::string& error)
{
    context = std::make_unique<serve::ServeContext>(
        serve::ServeContext{library->calls(), resourceManager, catalog, settings});
    server = serve::startVxi11Server(*context, error);
    return server != nullptr;
}

ServedBench::~ServedBench()
{
    if (server) {
        server->stop();
    }
    // The server goes before the session closes, because its context carries that session.
    server.reset();
    if (library && resourceManager != 0) {
        library->calls().viClose(resourceManager);
    }
}
