// The backend's calls the block and service request benchmarks make, from the backend linked in or
// from the previous main's libbenchtalk-usbtmc.so where the guest has one (scripts/test-usb-guest
// puts it at /baseline/ when BENCHTALK_GUEST_BASELINE names it), so that a change is measured
// beside what it replaces, in the same boot and the same rounds.
#pragma once

#include "visa_extended_api.h"
#include "visa_operations.h"

// Every operation of the list under its standard name; null where a previous main's library
// lacks it.
struct BackendCalls {
#define BENCHTALK_BACKEND_CALL(context, name, operation, method, ordinal, parameters, arguments)   \
    ViStatus(VI_CALL* name) parameters = nullptr;
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_BACKEND_CALL, BENCHTALK_BACKEND_CALL, )
#undef BENCHTALK_BACKEND_CALL
};

constexpr const char* kBaselineLibrary = "/baseline/libbenchtalk-usbtmc.so";

const BackendCalls& linkedBackend();
// Null where the guest has no previous main's library, or one without an operation the
// benchmarks call.
const BackendCalls* baselineBackend();
