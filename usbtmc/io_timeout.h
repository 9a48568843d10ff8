// The time-out of every bulk and control transfer: VISA's default unless a program sets one.
#pragma once

#include <chrono>

namespace usbtmc {

std::chrono::milliseconds ioTimeout();
void setIoTimeout(std::chrono::milliseconds timeout);

// A session's time-out as libusb takes it: there 0 waits for ever, so VI_TMO_IMMEDIATE becomes
// the shortest wait libusb has and VI_TMO_INFINITE becomes 0.
unsigned libusbTimeout(std::chrono::milliseconds timeout);

} // namespace usbtmc
