// The call log of BenchTalk's VISA library (visalib/), which its transports' failure lines join.
// BENCHTALK_USBTMC_LOG, its name while the library served USB alone, is read when
// BENCHTALK_VISA_LOG is unset.
#pragma once

#include "call_log.h"

inline constexpr LogVariable kLibraryLog{"BENCHTALK_VISA_LOG", "BENCHTALK_USBTMC_LOG"};
