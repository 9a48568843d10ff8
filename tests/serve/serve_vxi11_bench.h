// The simulated instruments served over VXI-11 for the tests: the simulated library loaded as
// the server loads any library, its USB instruments as inst0, inst1, ..., in the order listed.
#pragma once

#include "protocol_server.h"

#include <memory>
#include <string>

struct ServedBench {
    std::unique_ptr<serve::ServedLibrary> library;
    ViSession resourceManager = 0;
    serve::InstrumentCatalog catalog;
    serve::ServeSettings settings;
    std::unique_ptr<serve::ServeContext> context;
    std::unique_ptr<serve::ProtocolServer> server;

    // Loads and lists; the server is started by start().
    bool load(const std::string& libraryPath, std::string& error);
    bool start(std::string& error);
    ~ServedBench();
};
