// Many threads on the simulated library through the real loader, as a test rack or a window
// beside a measurement thread uses it: queries on several instruments at once, two sessions
// taking turns at one instrument, resource managers opened and closed, and sessions closed
// while their reads wait. Answers must never be mixed, and nothing may crash or hang. Run under
// ThreadSanitizer by scripts/test too.
#include "sim_harness.h"
#include "visa_loader.h"
#include "visa_status.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kInstruments = 4;
constexpr int kQueries = 150;
constexpr int kCloses = 20;
constexpr const char* kSilent = "USB0::0x5A5A::0x00FF::SILENT::INSTR";

std::string resourceName(int instrument)
{
    return "USB0::0x5A5A::0x00FF::RACK" + std::to_string(instrument) + "::INSTR";
}

std::string identity(int instrument)
{
    return "Rack Maker,Meter " + std::to_string(instrument) + ",RACK" + std::to_string(instrument) +
           ",1.0\n";
}

// Every instrument of the rack answers with its own identity; one never answers, and its reads
// wait ten minutes, far longer than the test may run.
std::string rackConfiguration()
{
    std::string text;
    for (int i = 0; i < kInstruments; ++i) {
        text += "instrument " + resourceName(i) + "\n";
        std::string idn = identity(i);
        idn.replace(idn.size() - 1, 1, "\\n");
        text += "  idn " + idn + "\n";
    }
    text += std::string("instrument ") + kSilent + "\n  silent\n  timeout_ms 600000\n";
    return text;
}

class VisaThreads : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m_harness.configure(rackConfiguration());
        m_loaded = loadVisaLibraryFrom({BENCHTALK_SIMULATED_LIBRARY});
        ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
    }

    const VisaFunctions& visa() const { return m_loaded.library->functions(); }

    ViSession openManager()
    {
        ViSession rm = VI_NULL;
        EXPECT_EQ(visa().viOpenDefaultRM(&rm), VI_SUCCESS);
        return rm;
    }

    ViSession open(ViSession rm, const std::string& name)
    {
        ViSession vi = VI_NULL;
        EXPECT_EQ(visa().viOpen(rm, name.c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS) << name;
        return vi;
    }

    // One "*IDN?" and its answer; "" with the statuses when either call failed.
    std::string query(ViSession vi)
    {
        const ViStatus sent = visaPrintf(visa(), vi, "*IDN?\n");
        std::array<char, 256> buffer{};
        const ViStatus read = visaScanf(visa(), vi, "%t", buffer.data());
        if (sent != VI_SUCCESS || read != VI_SUCCESS) {
            std::string failed = "<";
            failed.append(statusName(sent)).append(" ").append(statusName(read)).append(">");
            return failed;
        }
        return buffer.data();
    }

    SimHarness m_harness{"threads"};
    VisaLoadResult m_loaded;
};

TEST_F(VisaThreads, QueriesClosesAndManagersRacingNeverMixAnswers)
{
    const ViSession shared = openManager();
    std::vector<ViSession> first(kInstruments);
    std::vector<ViSession> second(kInstruments);
    for (int i = 0; i < kInstruments; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        first[slot] = open(shared, resourceName(i));
        second[slot] = open(shared, resourceName(i)); // the same instrument: they take turns
    }

    std::atomic<int> mixed{0};
    const auto expectIdentity = [&](int instrument, const std::string& answer) {
        if (answer != identity(instrument)) {
            if (mixed.fetch_add(1) == 0) {
                ADD_FAILURE() << "instrument " << instrument << " answered " << answer;
            }
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kInstruments; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        for (ViSession vi : {first[slot], second[slot]}) {
            threads.emplace_back([&, i, vi] {
                for (int q = 0; q < kQueries; ++q) {
                    expectIdentity(i, query(vi));
                }
            });
        }
        // A manager of its own: a world of its own, on the same resource names.
        threads.emplace_back([&, i] {
            for (int round = 0; round < kQueries / 30; ++round) {
                const ViSession rm = openManager();
                const ViSession vi = open(rm, resourceName(i));
                for (int q = 0; q < 30; ++q) {
                    expectIdentity(i, query(vi));
                }
                EXPECT_EQ(visa().viClose(rm), VI_SUCCESS) << "its session goes with it";
            }
        });
    }
    // Sessions closed while their reads wait: each read ends, with an error and nothing stored.
    for (int closer = 0; closer < 2; ++closer) {
        threads.emplace_back([&] {
            for (int c = 0; c < kCloses; ++c) {
                const ViSession vi = open(shared, kSilent);
                ASSERT_EQ(visaPrintf(visa(), vi, "*IDN?\n"), VI_SUCCESS);
                ViStatus readStatus = VI_SUCCESS;
                std::array<char, 16> buffer{'x', '\0'};
                std::thread reader(
                    [&] { readStatus = visaScanf(visa(), vi, "%t", buffer.data()); });
                // Every other close lets the read begin waiting first.
                if (c % 2 == 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_EQ(visa().viClose(vi), VI_SUCCESS);
                reader.join();
                // Closed while it waited, or before it began.
                EXPECT_TRUE(readStatus == VI_ERROR_ABORT || readStatus == VI_ERROR_INV_OBJECT)
                    << statusName(readStatus);
                EXPECT_STREQ(buffer.data(), "x");
            }
        });
    }
    // Searches on the shared manager meanwhile.
    threads.emplace_back([&] {
        for (int s = 0; s < kQueries; ++s) {
            ViFindList list = VI_NULL;
            ViUInt32 count = 0;
            std::array<ViChar, VI_FIND_BUFLEN> name{};
            EXPECT_EQ(visa().viFindRsrc(shared, "USB?*", &list, &count, name.data()), VI_SUCCESS);
            EXPECT_EQ(count, static_cast<ViUInt32>(kInstruments + 1));
            EXPECT_EQ(visa().viClose(list), VI_SUCCESS);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(visa().viClose(shared), VI_SUCCESS);
}

TEST_F(VisaThreads, ClosingAManagerEndsTheReadsOfItsSessions)
{
    const ViSession rm = openManager();
    const ViSession waiting = open(rm, kSilent);
    const ViSession answering = open(rm, resourceName(0));
    ASSERT_EQ(visaPrintf(visa(), waiting, "*IDN?\n"), VI_SUCCESS);
    ViStatus readStatus = VI_SUCCESS;
    std::thread reader([&] {
        std::array<char, 16> buffer{};
        readStatus = visaScanf(visa(), waiting, "%t", buffer.data());
    });
    // Another instrument of the same manager answers while the read waits.
    EXPECT_EQ(query(answering), identity(0));
    EXPECT_EQ(visa().viClose(rm), VI_SUCCESS);
    reader.join();
    EXPECT_TRUE(readStatus == VI_ERROR_ABORT || readStatus == VI_ERROR_INV_OBJECT)
        << statusName(readStatus);
    EXPECT_EQ(visa().viClose(waiting), VI_ERROR_INV_OBJECT);
}

} // namespace
