/*
 * Loads the library through the real loader before each test and passes configuration and log
 * queries on to a fresh harness.
 */
#include "sim_fixture.h"

void SimulatedVisaTest::SetUp()
{
    m_loaded = loadVisaLibrary();
    // Stops SetUp before the null library is used.
    ASSERT_NE(m_loaded.library, nullptr) << m_loaded.error;
    m_library = m_loaded.library.get();
    m_harness = std::make_unique<SimHarness>("test");
}

void SimulatedVisaTest::TearDown()
{
    // Clears the environment variables and deletes the folder.
    m_harness.reset();
}

void SimulatedVisaTest::configure(const std::string& text)
{
    m_harness->configure(text);
}

std::vector<LoggedCall> SimulatedVisaTest::loggedCalls() const
{
    return m_harness->calls();
}

std::vector<LoggedCall> SimulatedVisaTest::loggedCalls(const std::string& operation) const
{
    return m_harness->calls(operation);
}

std::string SimulatedVisaTest::hex(const std::string& bytes)
{
    return SimHarness::hex(bytes);
}
