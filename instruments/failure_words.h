// A few plain words for the failures a user meets most, said after the status name and code.
#pragma once

#include "visa_types.h"

#include <string>

// What was being done when the status came back; the same code can mean different things.
enum class FailedStep { Open, Send, Read };

// "the instrument sent nothing in 2 s — was the command a query?" for a read that timed out;
// empty where a status has nothing more useful to say than its name.
std::string plainWords(ViStatus status, FailedStep step);
