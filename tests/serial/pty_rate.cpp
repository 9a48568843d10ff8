// The slave's output rate as the kernel holds it, any rate (termios2): apart from the C
// library's <termios.h>, whose types clash with the kernel's.
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int descriptor, unsigned long request, ...) noexcept;

unsigned ptyOutputRate(int master)
{
    termios2 line{};
    return ioctl(master, TCGETS2, &line) == 0 ? line.c_ospeed : 0;
}
