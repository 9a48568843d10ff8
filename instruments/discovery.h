// Discovery at start-up: every USB instrument opened, identified and listed.
#pragma once

#include "buffer_io.h"
#include "instrument_table.h"

#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kNoDeviceEntry = "No Device!";
inline constexpr const char* kNoLibraryEntry = "No VISA library!";

// Discovery one instrument at a time, so that a caller can do other work between steps (a
// window paints and honours a close). The first step opens the resource manager, searches and
// opens the first match; each further step identifies one instrument, finding and opening it
// first from the second on. The calls and their order are those of one uninterrupted run.
class Discovery {
  public:
    // visa null means no VISA library: the one entry says so and no call is made.
    // `libraryNote` says why a library that was found is not the one in use ("libvisa.so
    // unusable: no viFindNext"); an empty bench's entry then says so too.
    Discovery(const VisaFunctions* visa, InstrumentTable& table, std::string libraryNote = {});

    bool finished() const { return m_finished; }
    // Whether any VISA call was made, so there is something to release.
    bool started() const { return m_started; }
    // Entries given so far, and how many there will be once the search has run (0 before).
    int listed() const { return m_listed; }
    int total() const { return m_total; }

    // Makes the next step's calls; returns the entry it adds, if any.
    std::optional<std::string> step();

  private:
    std::optional<std::string> search();
    std::string identifyNext();
    std::string noDeviceEntry(const std::string& reason);

    const VisaFunctions* m_visa;
    InstrumentTable& m_table;
    std::string m_libraryNote;
    bool m_started = false;
    bool m_finished = false;
    int m_listed = 0;
    int m_total = 0;
    BufferCall m_firstOpen;
};

// Fills the table and returns one list entry per slot written, in the library's order.
std::vector<std::string> discoverInstruments(const VisaFunctions* visa, InstrumentTable& table);
