#include "name_resolution.h"

#include "readiness.h"
#include "wait_status.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tcpip {

namespace {

// One lookup on a thread of its own, and what it found: shared by that thread and the caller,
// who may give up on it first; the last of the two to let go frees it.
struct Lookup {
    Lookup() : done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Lookup()
    {
        if (result != nullptr) {
            ::freeaddrinfo(result);
        }
        if (done >= 0) {
            ::close(done);
        }
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    std::string host;
    std::string service;
    const int done; // eventfd: readable once the resolver has answered
    std::mutex mutex;
    int error = 0;
    addrinfo* result = nullptr;
};

// A lookup left running when its caller gives up runs this library's code until the resolver
// answers: from the first lookup on, the library is never unloaded, so that code stays there.
void keepThisLibraryLoaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info self{};
        if (::dladdr(reinterpret_cast<const void*>(&keepThisLibraryLoaded), &self) != 0 &&
            self.dli_fname != nullptr) {
            // The handle is never closed: that is the point.
            ::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}

void lookUp(const std::shared_ptr<Lookup>& lookup)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
    {
        const std::lock_guard guard(lookup->mutex);
        lookup->error = error;
        lookup->result = error == 0 ? found : nullptr;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(lookup->done, &one, sizeof one);
}

// A literal address, read without asking anyone; none for what is not one.
std::optional<Resolved> resolveLiteral(const std::string& host, const std::string& service)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        return std::nullopt;
    }
    return Resolved{VI_SUCCESS, AddressList(found)};
}

} // namespace

Resolved resolveHost(const std::string& host, std::uint16_t port,
                     const descriptor_io::Deadline& deadline, const descriptor_io::CallCut* cut)
{
    const std::string service = std::to_string(port);
    if (std::optional<Resolved> literal = resolveLiteral(host, service)) {
        return std::move(*literal);
    }
    // getaddrinfo has no time-out of its own and the resolver's can be many seconds: it runs
    // on a thread of its own, and the caller waits for it by the deadline, beside the cut.
    keepThisLibraryLoaded();
    auto lookup = std::make_shared<Lookup>();
    if (lookup->done < 0) {
        return {VI_ERROR_SYSTEM_ERROR, nullptr};
    }
    lookup->host = host;
    lookup->service = service;
    try {
        std::thread([lookup] { lookUp(lookup); }).detach();
    } catch (const std::system_error&) {
        return {VI_ERROR_SYSTEM_ERROR, nullptr};
    }
    // A lookup given up on ends on its own, and frees itself.
    if (const ViStatus waited =
            waitStatus(descriptor_io::waitFor(lookup->done, POLLIN, deadline, cut));
        waited != VI_SUCCESS) {
        return {waited, nullptr};
    }
    const std::lock_guard guard(lookup->mutex);
    if (lookup->error != 0) {
        return {VI_ERROR_RSRC_NFOUND, nullptr};
    }
    AddressList addresses(lookup->result);
    lookup->result = nullptr;
    return {VI_SUCCESS, std::move(addresses)};
}

} // namespace tcpip
