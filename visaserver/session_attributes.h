// The attributes of a USB INSTR session: each in the width the standard gives it, read-only or
// settable; any other attribute is VI_ERROR_NSUP_ATTR.
#pragma once

#include "handle_table.h"
#include "visa_extended_api.h"

#include <string>

struct AttributeRead {
    ViStatus status = VI_SUCCESS;
    std::string logged; // the value as the call log shows it
};

// lockState is the resource's VI_ATTR_RSRC_LOCK_STATE, which only the server knows.
AttributeRead getSessionAttribute(const InstrumentSession& session, ViAccessMode lockState,
                                  ViAttr attribute, void* value);

ViStatus setSessionAttribute(InstrumentSession& session, ViAttr attribute, ViAttrState value);
