// The VISA operations as C functions over one VisaServer: the one place where a call crosses
// the C boundary. No exception gets through; the server guards itself, so calls from several
// threads run side by side. Each function, the table and the exports come from the list of
// operations (visa_operations.h): an operation is its line there and its server method.
#pragma once

#include "visa_extended_api.h"
#include "visa_functions.h"
#include "visa_operations.h"
#include "visa_server.h"

#include <new>
#include <type_traits>

#define BENCHTALK_ENTRY_POINT(context, name, operation, method, ordinal, parameters, arguments)    \
    static ViStatus VI_CALL name parameters                                                        \
    {                                                                                              \
        return guarded([&](VisaServer& s) { return s.method arguments; });                         \
    }
#define BENCHTALK_TABLE_ENTRY(context, name, ...) .name = name,

// server() returns the library's one server; it is called inside the guard, so even its
// construction cannot throw into the caller.
template <VisaServer& (*server)()> class VisaEntryPoints {
  public:
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_ENTRY_POINT, BENCHTALK_ENTRY_POINT, )

    // The app's operations, as the loader fills the same table from a library.
    static constexpr VisaFunctions functions{
        BENCHTALK_VISA_OPERATIONS(BENCHTALK_TABLE_ENTRY, BENCHTALK_VISA_SKIP, )};

  private:
    template <typename Call> static ViStatus guarded(Call call) noexcept
    {
        try {
            return call(server());
        } catch (const std::bad_alloc&) {
            return VI_ERROR_ALLOC;
        } catch (...) {
            return VI_ERROR_SYSTEM_ERROR;
        }
    }
};

#undef BENCHTALK_ENTRY_POINT
#undef BENCHTALK_TABLE_ENTRY

// One operation under its standard C name; context is (export attribute, entry points class).
#define BENCHTALK_EXPORT_ATTRIBUTE(attribute, entryPoints) attribute
#define BENCHTALK_EXPORT_CLASS(attribute, entryPoints) entryPoints
#define BENCHTALK_EXPORT_ONE(context, name, operation, method, ordinal, parameters, arguments)     \
    BENCHTALK_EXPORT_ATTRIBUTE context ViStatus VI_CALL name parameters                            \
    {                                                                                              \
        return BENCHTALK_EXPORT_CLASS context::name arguments;                                     \
    }

// Every operation of the list under its standard C name, forwarding to ENTRY_POINTS (a
// VisaEntryPoints<...> class). EXPORT is how the library marks an exported function (empty
// where a .def file exports by ordinal).
#define BENCHTALK_VISA_EXPORTS(EXPORT, ENTRY_POINTS)                                               \
    extern "C" {                                                                                   \
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_VISA_DECLARE, BENCHTALK_VISA_DECLARE, )                    \
    BENCHTALK_VISA_OPERATIONS(BENCHTALK_EXPORT_ONE, BENCHTALK_EXPORT_ONE, (EXPORT, ENTRY_POINTS))  \
    }
