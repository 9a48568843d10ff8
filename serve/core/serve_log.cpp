#include "serve_log.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace serve {

void logLine(std::string_view line)
{
    // One write per line, so lines from many client threads never interleave; the journal
    // stamps the time itself.
    std::string text(line);
    text += '\n';
    static std::mutex order;
    std::lock_guard lock(order);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return; // a closed standard error loses the log, never the server
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace serve
