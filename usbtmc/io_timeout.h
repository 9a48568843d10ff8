// The time-out of every bulk and control transfer: VISA's default unless a program sets one.
#pragma once

#include <chrono>

namespace usbtmc {

std::chrono::milliseconds ioTimeout();
void setIoTimeout(std::chrono::milliseconds timeout);

} // namespace usbtmc
