// A VISA library that lacks viVScanf, for the loader's missing-symbol path: each other
// operation of the app's table is there, made from the list, and fails.
#include "visa_operations.h"
#include "visa_types.h"

namespace {

template <typename... Arguments> void unused(const Arguments&...) {}

} // namespace

extern "C" {
// As the list declares them; viVScanf is declared but never defined.
BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_DECLARE, BENCHTALK_VISA_SKIP, )

// viVScanf's body gets another name, so the library has none under the standard one.
#define viVScanf partialVisaWithoutViVScanf
#define BENCHTALK_FAILING(context, name, operation, method, ordinal, parameters, arguments)        \
    ViStatus VI_CALL name parameters                                                               \
    {                                                                                              \
        unused arguments;                                                                          \
        return VI_ERROR_SYSTEM_ERROR;                                                              \
    }
BENCHTALK_VISA_OPERATIONS(BENCHTALK_FAILING, BENCHTALK_VISA_SKIP, )
#undef BENCHTALK_FAILING
#undef viVScanf
}
