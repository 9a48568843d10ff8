// The instruments the server offers: the served library's USB and serial instruments. LAN ones
// are left out on purpose, as serving them back onto the LAN would find this server's own
// announcements and serve them again.
#pragma once

#include "visa_calls.h"

#include <string>
#include <vector>

namespace serve {

// Every resource name the library lists for the served expressions, in the order found; none
// found is an empty list, a failing search `error`.
std::vector<std::string> findServedResources(const VisaCalls& visa, ViSession resourceManager,
                                             std::string& error);

} // namespace serve
