// A recording stand-in for a VISA library, for checking the exact calls the instrument
// operations make. It keeps to what a real library does: outputs untouched on failure,
// reads that time out store nothing, "%#t" bounded by its count.
#pragma once

#include "visa_functions.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeCall {
    std::string operation;
    ViObject object = 0;
    std::string data;

    bool operator==(const FakeCall&) const = default;
};

struct FakeVisa {
    static constexpr ViSession kResourceManager = 100;
    static constexpr ViFindList kFindList = 200;
    static constexpr ViSession kFirstSession = 1;

    // What the search reports, and how each instrument (by match index) behaves.
    ViUInt32 matches = 0;
    std::map<int, std::string> identities;
    std::set<int> failingOpens;
    // "%#t" count readings: true = the buffer's size with the NUL; false = most characters.
    bool countIncludesNul = true;

    std::vector<FakeCall> calls;

    static FakeVisa& instance();
    static const VisaFunctions& functions();
    static std::string descriptor(int index);

    // The session viOpen hands out for match index i.
    static ViSession sessionOf(int index) { return kFirstSession + static_cast<ViSession>(index); }

    void queueAnswer(ViSession session, std::string answer);
    std::vector<std::string> operations() const;
    std::vector<FakeCall> callsOf(const std::string& operation) const;

    std::map<ViSession, std::deque<std::string>> pending;
    int nextMatch = 0;
};
