#include "name_resolution.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <csignal>

#include <poll.h>

namespace tcpip {

namespace {

// One asynchronous lookup and what it points at, which must live until the resolver is done
// with it, also after its caller gave up.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// Lookups whose callers gave up before the resolver answered: freed by a later lookup once the
// resolver is done with them. No code of ours runs on the resolver's threads, so an abandoned
// lookup costs a little memory and nothing else.
class AbandonedLookups {
  public:
    void park(std::unique_ptr<Lookup> lookup)
    {
        const std::lock_guard guard(m_mutex);
        m_lookups.push_back(std::move(lookup));
    }
    void reapFinished()
    {
        const std::lock_guard guard(m_mutex);
        std::erase_if(m_lookups, [](const std::unique_ptr<Lookup>& lookup) {
            if (::gai_error(&lookup->request) == EAI_INPROGRESS) {
                return false;
            }
            if (lookup->request.ar_result != nullptr) {
                ::freeaddrinfo(lookup->request.ar_result);
            }
            return true;
        });
    }

  private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Lookup>> m_lookups;
};

AbandonedLookups& abandonedLookups()
{
    static auto* lookups = new AbandonedLookups; // outlives every thread's last lookup
    return *lookups;
}

bool isCut(const descriptor_io::CallCut* cut)
{
    if (cut == nullptr) {
        return false;
    }
    pollfd watched{cut->descriptor(), POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

ViStatus lookupStatus(int error)
{
    return error == 0 ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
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
    abandonedLookups().reapFinished();

    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    sigevent notification{};
    notification.sigev_notify = SIGEV_NONE;
    if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notification) != 0) {
        return {VI_ERROR_SYSTEM_ERROR, nullptr};
    }

    // The resolver can only be waited on by gai_suspend, which knows nothing of the call cut:
    // the wait is made of short slices so a cut is seen within one of them, while an answer
    // ends the wait the moment it comes.
    constexpr auto kCutCheck = std::chrono::milliseconds{20};
    const gaicb* const watched[] = {&lookup->request};
    ViStatus status = VI_ERROR_TMO;
    for (;;) {
        const int error = ::gai_error(&lookup->request);
        if (error != EAI_INPROGRESS) {
            status = lookupStatus(error);
            break;
        }
        if (isCut(cut)) {
            status = VI_ERROR_ABORT;
            break;
        }
        if (deadline.expired()) {
            break;
        }
        const auto slice = std::min<std::chrono::milliseconds>(deadline.remaining(), kCutCheck);
        timespec wait{0, static_cast<long>(std::chrono::nanoseconds(slice).count())};
        ::gai_suspend(watched, 1, &wait);
    }
    if (status == VI_SUCCESS) {
        return {VI_SUCCESS, AddressList(lookup->request.ar_result)};
    }
    if (status != VI_ERROR_RSRC_NFOUND && ::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        abandonedLookups().park(std::move(lookup)); // still the resolver's
        return {status, nullptr};
    }
    if (lookup->request.ar_result != nullptr) {
        ::freeaddrinfo(lookup->request.ar_result); // it answered as we gave up
    }
    return {status, nullptr};
}

} // namespace tcpip
