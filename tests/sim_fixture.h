// Runs the instrument operations through the real loader on the simulated VISA library,
// with a configuration and a call log of the test's own.
#pragma once

#include "sim_harness.h"
#include "visa_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using LoggedCall = SimCall;

class SimulatedVisaTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the simulated library's configuration; it takes effect at the next
    // viOpenDefaultRM.
    void configure(const std::string& text);

    const VisaFunctions* visa() const { return &m_library->functions(); }
    std::vector<LoggedCall> loggedCalls() const;
    std::vector<LoggedCall> loggedCalls(const std::string& operation) const;

    static std::string hex(const std::string& bytes);

  private:
    VisaLoadResult m_loaded;
    VisaLibrary* m_library = nullptr;
    std::unique_ptr<SimHarness> m_harness;
};
