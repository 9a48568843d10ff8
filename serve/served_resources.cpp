/*
 * Runs one VISA search for each of two expressions and appends the names of both to a single list,
 * closing a find list once its names are read.
 */
#include "served_resources.h"

#include "visa_status.h"

namespace serve {

std::vector<std::string> findServedResources(const VisaCalls& visa, ViSession resourceManager,
                                             std::string& error)
{
    std::vector<std::string> found;
    for (const char* expression : {"USB?*INSTR", "ASRL?*INSTR"}) {
        ViFindList list = 0;
        ViUInt32 count = 0;
        ViChar name[VI_FIND_BUFLEN] = {};
        const ViStatus status = visa.viFindRsrc(resourceManager, expression, &list, &count, name);
        if (status == VI_ERROR_RSRC_NFOUND) {
            continue;
        }
        if (status < VI_SUCCESS) {
            error = std::string("viFindRsrc \"") + expression + "\": " + statusName(status);
            continue; // the other expression may still find instruments
        }
        // viFindRsrc has already given the first name, so a count of 3 takes two viFindNext calls.
        // A failing one ends the list early and keeps the names so far.
        found.emplace_back(name);
        for (ViUInt32 i = 1; i < count; ++i) {
            if (visa.viFindNext(list, name) < VI_SUCCESS) {
                break;
            }
            found.emplace_back(name);
        }
        visa.viClose(list);
    }
    return found;
}

} // namespace serve
