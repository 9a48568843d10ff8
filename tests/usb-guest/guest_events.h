// Service requests from the emulated instrument through the backend: the queue, a handler, the
// status byte after a request, a close while a thread waits, and the plain instrument refusing.
#pragma once

#include <string>

// `descriptor` is the USB488 instrument's, `plainDescriptor` the one without USB488.
void checkServiceRequests(const std::string& descriptor, const std::string& plainDescriptor);
