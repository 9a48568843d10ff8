/*
 * Turns a status and the step it came from into advice by searching a small constant table whose
 * rows hold one text per step. A status without a row and a row without a text for the step both
 * give an empty string, which callers take as nothing to add. The time-out figure is filled in at
 * lookup, so it is stated in one place only.
 */
#include "failure_words.h"

#include <array>
#include <chrono>

namespace {

// BenchTalk sets no time-out, so every library waits its own default: 2 s in the standard.
constexpr std::chrono::seconds kLibraryTimeout{2};
const std::string kTimeout = std::to_string(kLibraryTimeout.count()) + " s";

// A null text means the status has no advice for that step, as VI_ERROR_TMO has none for Open.
struct Words {
    ViStatus status;
    const char* open;
    const char* send;
    const char* read;
};

const std::array<Words, 7> kWords{{
    {VI_ERROR_TMO, nullptr, "the instrument took nothing in %T — is it busy or switched off?",
     "the instrument sent nothing in %T — was the command a query?"},
    {VI_ERROR_NPERMISSION, "no permission to open the device — see the udev rule in the README",
     nullptr, nullptr},
    {VI_ERROR_RSRC_BUSY, "another program has the instrument open — close it, then restart",
     "another program holds the instrument", "another program holds the instrument"},
    {VI_ERROR_INV_OBJECT, nullptr, "there is no open instrument here",
     "there is no open instrument here"},
    {VI_ERROR_CONN_LOST, "the instrument is gone — was it unplugged or switched off?",
     "the instrument is gone — reconnect it and restart",
     "the instrument is gone — reconnect it and restart"},
    {VI_ERROR_IO, nullptr, "the transfer failed — check the cable and that the instrument is on",
     "the transfer failed — check the cable and that the instrument is on"},
    {VI_ERROR_RSRC_NFOUND, "the instrument is gone — was it unplugged?", nullptr, nullptr},
}};

const char* wordsFor(const Words& words, FailedStep step)
{
    switch (step) {
    case FailedStep::Open:
        return words.open;
    case FailedStep::Send:
        return words.send;
    case FailedStep::Read:
        return words.read;
    }
    // Reached only by a value outside the enum, which then counts as having no text.
    return nullptr;
}

} // namespace

std::string plainWords(ViStatus status, FailedStep step)
{
    for (const Words& words : kWords) {
        if (words.status != status) {
            continue;
        }
        const char* text = wordsFor(words, step);
        if (text == nullptr) {
            return {};
        }
        std::string result = text;
        // Only the first %T is replaced: "sent nothing in %T" becomes "sent nothing in 2 s".
        if (const auto at = result.find("%T"); at != std::string::npos) {
            result.replace(at, 2, kTimeout);
        }
        return result;
    }
    return {};
}
