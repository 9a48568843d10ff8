// Times one program's start-up on this X display from the events themselves: spawn, then the
// MapNotify of its first top-level window, then the first damage inside that window (its first
// paint reaching the screen). Prints "MAP_MS PAINT_MS PEAK_KB WIDTHxHEIGHT" (the window's size)
// and ends the program with SIGTERM.
// With --list-after N it also waits for the complete list: it makes a FIFO the program's VISA
// library writes its call log to, and times the first paint in the window after the Nth
// viVScanf (discovery's last identity read), printed as a fifth figure, LIST_MS.
// No polling: the only wait is for the X server's next event or the log's next line, so nothing
// adds a floor of its own.
// Usage: startup_timer [--list-after N] PROGRAM [ARGUMENTS...]
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern char** environ;

namespace {

constexpr int kGiveUpMs = 20'000;

double millisecondsSince(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) * 1e3 +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e6;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "startup_timer: %s\n", what);
    std::exit(1);
}

struct Free {
    void operator()(void* pointer) const { std::free(pointer); }
};

// The call log as it is written: counts viVScanf lines as they arrive.
class CallLogFifo {
  public:
    CallLogFifo()
    {
        char folder[] = "/tmp/startup-timer-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            fail("cannot make a folder for the call log");
        }
        m_folder = folder;
        m_path = m_folder + "/calls";
        if (mkfifo(m_path.c_str(), 0600) != 0) {
            fail("cannot make the call log FIFO");
        }
        // Open for writing too, so the library's closing the log after each line is no end.
        m_fd = open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) {
            fail("cannot open the call log FIFO");
        }
        setenv("BENCHTALK_SIM_LOG", m_path.c_str(), 1);
    }
    ~CallLogFifo()
    {
        close(m_fd);
        unlink(m_path.c_str());
        rmdir(m_folder.c_str());
    }
    CallLogFifo(const CallLogFifo&) = delete;
    CallLogFifo& operator=(const CallLogFifo&) = delete;

    int fd() const { return m_fd; }
    int reads() const { return m_reads; }

    void take()
    {
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(m_fd, chunk, sizeof chunk)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] == '\n') {
                    m_reads += m_line.rfind("viVScanf ", 0) == 0 ? 1 : 0;
                    m_line.clear();
                } else if (m_line.size() < 16) {
                    m_line += chunk[i];
                }
            }
        }
    }

  private:
    std::string m_folder;
    std::string m_path;
    int m_fd = -1;
    std::string m_line;
    int m_reads = 0;
};

} // namespace

int main(int argc, char* argv[])
{
    int listAfter = 0;
    if (argc >= 3 && std::strcmp(argv[1], "--list-after") == 0) {
        listAfter = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) {
        fail("usage: startup_timer [--list-after N] PROGRAM [ARGUMENTS...]");
    }
    std::unique_ptr<CallLogFifo> log;
    if (listAfter > 0) {
        log = std::make_unique<CallLogFifo>();
    }
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x) != 0) {
        fail("cannot open the X display");
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const xcb_query_extension_reply_t* damageExtension = xcb_get_extension_data(x, &xcb_damage_id);
    if (damageExtension == nullptr || damageExtension->present == 0) {
        fail("the X server has no Damage extension");
    }
    std::unique_ptr<xcb_damage_query_version_reply_t, Free> version(xcb_damage_query_version_reply(
        x, xcb_damage_query_version(x, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr));

    // New top-level windows are announced on the root; drawing anywhere damages the root too.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_damage_damage_t damage = xcb_generate_id(x);
    xcb_damage_create(x, damage, root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    // A round trip, so both are in force before the program starts.
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    while (xcb_generic_event_t* stale = xcb_poll_for_event(x)) {
        std::free(stale);
    }

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t program = 0;
    if (posix_spawn(&program, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        fail("cannot start the program");
    }

    xcb_window_t window = XCB_NONE;
    xcb_rectangle_t area{};
    double mapMs = -1;
    double paintMs = -1;
    double listMs = -1;
    pollfd waits[2] = {{xcb_get_file_descriptor(x), POLLIN, 0}, {log ? log->fd() : -1, POLLIN, 0}};
    while (paintMs < 0 || (log && listMs < 0)) {
        xcb_generic_event_t* event = xcb_poll_for_event(x);
        if (event == nullptr) {
            if (xcb_connection_has_error(x) != 0) {
                fail("lost the X display");
            }
            if (poll(waits, log ? 2 : 1, kGiveUpMs) == 0) {
                kill(program, SIGKILL);
                fail("no window mapped and painted in 20 s");
            }
            if (log && (waits[1].revents & POLLIN) != 0) {
                log->take();
            }
            continue;
        }
        const std::unique_ptr<xcb_generic_event_t, Free> owned(event);
        const uint8_t type = event->response_type & 0x7F;
        if (type == XCB_MAP_NOTIFY && window == XCB_NONE) {
            const auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (mapped->event != root || mapped->override_redirect != 0) {
                continue;
            }
            mapMs = millisecondsSince(start);
            window = mapped->window;
            std::unique_ptr<xcb_get_geometry_reply_t, Free> geometry(
                xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr));
            if (geometry) {
                area = {geometry->x, geometry->y, geometry->width, geometry->height};
            }
        } else if (type == damageExtension->first_event + XCB_DAMAGE_NOTIFY && window != XCB_NONE) {
            const auto* damaged = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            const xcb_rectangle_t& hit = damaged->area;
            if (hit.x < area.x + area.width && area.x < hit.x + hit.width &&
                hit.y < area.y + area.height && area.y < hit.y + hit.height) {
                const double now = millisecondsSince(start);
                if (paintMs < 0) {
                    paintMs = now;
                }
                // Lines written before this paint are read first, so a paint counts as the
                // complete list's only when it comes after the last read's line.
                if (log) {
                    log->take();
                }
                if (log && listMs < 0 && log->reads() >= listAfter) {
                    listMs = now;
                }
            }
        }
    }

    kill(program, SIGTERM);
    int status = 0;
    rusage usage{};
    while (wait4(program, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::printf("%.2f %.2f %ld %ux%u", mapMs, paintMs, usage.ru_maxrss, unsigned{area.width},
                unsigned{area.height});
    if (log) {
        std::printf(" %.2f", listMs);
    }
    std::printf("\n");
    xcb_disconnect(x);
    return 0;
}
