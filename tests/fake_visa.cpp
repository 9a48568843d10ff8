/*
 * Stands in for a VISA library with functions that work on one process-wide object instead of
 * hardware. Every call is logged there, rejected ones too, so a test can check both order and
 * arguments. The search walks numbered descriptors, opening turns a descriptor back into its
 * number, and the session derives from that number. Writing an identity query may queue an answer
 * under the session, and a later read on that session takes it out. Settings, log and queues
 * persist between uses until changed.
 */
#include "fake_visa.h"

#include <algorithm>
#include <cstring>

namespace {

FakeVisa& fake()
{
    return FakeVisa::instance();
}

void copyText(const std::string& text, ViChar* out)
{
    // The extra byte is the terminating NUL, so the caller's buffer must hold size() + 1: 33 bytes
    // for descriptor 0.
    std::memcpy(out, text.c_str(), text.size() + 1);
}

ViStatus VI_CALL openDefaultRM(ViPSession vi)
{
    *vi = FakeVisa::kResourceManager;
    fake().calls.push_back({"viOpenDefaultRM", *vi, {}});
    return VI_SUCCESS;
}

ViStatus VI_CALL findRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                          ViChar desc[])
{
    fake().calls.push_back({"viFindRsrc", sesn, expr});
    *retCnt = fake().matches;
    if (fake().matches == 0) {
        return VI_ERROR_RSRC_NFOUND;
    }
    *vi = FakeVisa::kFindList;
    // Match 0 goes out here, so viFindNext continues from 1; a new search also rewinds the
    // position this way.
    fake().nextMatch = 1;
    copyText(FakeVisa::descriptor(0), desc);
    return VI_SUCCESS;
}

ViStatus VI_CALL findNext(ViFindList vi, ViChar desc[])
{
    fake().calls.push_back({"viFindNext", vi, {}});
    // With three matches, viFindRsrc gives 0, two calls here give 1 and 2, and the next fails with
    // desc untouched.
    if (static_cast<ViUInt32>(fake().nextMatch) >= fake().matches) {
        return VI_ERROR_RSRC_NFOUND;
    }
    copyText(FakeVisa::descriptor(fake().nextMatch++), desc);
    return VI_SUCCESS;
}

int matchIndexOf(const std::string& name)
{
    for (int index = 0; static_cast<ViUInt32>(index) < fake().matches; ++index) {
        if (FakeVisa::descriptor(index) == name) {
            return index;
        }
    }
    return -1;
}

ViStatus VI_CALL open(ViSession sesn, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi)
{
    fake().calls.push_back({"viOpen", sesn, name});
    const int index = matchIndexOf(name);
    if (index < 0) {
        *vi = VI_NULL;
        return name[0] == '\0' ? VI_ERROR_INV_RSRC_NAME : VI_ERROR_RSRC_NFOUND;
    }
    // Such an instrument is still found by the search; only opening it fails.
    if (fake().failingOpens.count(index) != 0) {
        *vi = VI_NULL;
        return VI_ERROR_RSRC_BUSY;
    }
    *vi = FakeVisa::sessionOf(index);
    return VI_SUCCESS;
}

ViStatus VI_CALL close(ViObject vi)
{
    fake().calls.push_back({"viClose", vi, {}});
    return vi == VI_NULL ? VI_WARN_NULL_OBJECT : VI_SUCCESS;
}

bool isInstrumentSession(ViSession vi)
{
    // The range is half-open: two matches accept sessions 1 and 2. The resource manager's 100
    // stays outside while matches is below 100.
    return vi >= FakeVisa::kFirstSession && vi < FakeVisa::kFirstSession + fake().matches;
}

ViStatus VI_CALL vPrintf(ViSession vi, ViConstString format, ViVAList params)
{
    std::string bytes;
    if (std::strcmp(format, "%s\n") == 0) {
        bytes = std::string(va_arg(params, const char*)) + "\n";
    } else if (std::strchr(format, '%') == nullptr && std::strchr(format, '\\') == nullptr) {
        bytes = format;
    } else {
        fake().calls.push_back({"viVPrintf", vi, format});
        return VI_ERROR_NSUP_FMT;
    }
    // Logs the rendered bytes, not the format, and does so before the session check.
    fake().calls.push_back({"viVPrintf", vi, bytes});
    if (!isInstrumentSession(vi)) {
        return VI_ERROR_INV_OBJECT;
    }
    const int index = static_cast<int>(vi - FakeVisa::kFirstSession);
    // The match is exact, line feed included. Without a configured identity nothing is queued, so
    // a read on an empty queue times out.
    if (bytes == "*IDN?\n" && fake().identities.count(index) != 0) {
        fake().queueAnswer(vi, fake().identities[index]);
    }
    return VI_SUCCESS;
}

ViStatus VI_CALL vScanf(ViSession vi, ViConstString format, ViVAList params)
{
    fake().calls.push_back({"viVScanf", vi, format});
    if (std::strcmp(format, "%#t") != 0) {
        return VI_ERROR_NSUP_FMT;
    }
    ViInt32* count = va_arg(params, ViInt32*);
    char* buffer = va_arg(params, char*);
    if (!isInstrumentSession(vi)) {
        return VI_ERROR_INV_OBJECT;
    }
    auto& queue = fake().pending[vi];
    if (queue.empty()) {
        return VI_ERROR_TMO;
    }
    const std::string answer = queue.front();
    // The whole answer leaves the queue, so a truncated tail is not available to the next read.
    queue.pop_front();
    // For "ABCDEF" and a count of 5, counting the NUL leaves room for "ABCD"; otherwise "ABCDE" is
    // stored and the NUL takes a sixth byte.
    const std::size_t room = static_cast<std::size_t>(*count) - (fake().countIncludesNul ? 1u : 0u);
    const std::size_t stored = std::min(answer.size(), room);
    std::memcpy(buffer, answer.data(), stored);
    buffer[stored] = '\0';
    *count = static_cast<ViInt32>(stored);
    return stored < answer.size() ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
}

} // namespace

FakeVisa& FakeVisa::instance()
{
    static FakeVisa visa;
    return visa;
}

const VisaFunctions& FakeVisa::functions()
{
    static const VisaFunctions table{.viOpenDefaultRM = openDefaultRM,
                                     .viFindRsrc = findRsrc,
                                     .viFindNext = findNext,
                                     .viOpen = open,
                                     .viClose = close,
                                     .viVPrintf = vPrintf,
                                     .viVScanf = vScanf};
    return table;
}

std::string FakeVisa::descriptor(int index)
{
    return "USB0::0x5A5A::0x0001::SN" + std::to_string(index) + "::INSTR";
}

void FakeVisa::queueAnswer(ViSession session, std::string answer)
{
    // Each entry serves one read, in first-in, first-out order.
    pending[session].push_back(std::move(answer));
}

std::vector<std::string> FakeVisa::operations() const
{
    std::vector<std::string> names;
    for (const auto& call : calls) {
        names.push_back(call.operation);
    }
    return names;
}

std::vector<FakeCall> FakeVisa::callsOf(const std::string& operation) const
{
    std::vector<FakeCall> matching;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(matching),
                 [&](const FakeCall& call) { return call.operation == operation; });
    return matching;
}
