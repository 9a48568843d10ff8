// The attributes of an INSTR session: each in the width the standard gives it, read-only or
// settable; the bus's own (its interface, its class, USB's IDs) come from its transport's
// BusAttributes. Any other attribute is VI_ERROR_NSUP_ATTR.
#pragma once

#include "attribute_value.h"
#include "handle_table.h"
#include "visa_extended_api.h"

// lockState is the resource's VI_ATTR_RSRC_LOCK_STATE, which only the server knows.
AttributeRead getSessionAttribute(const InstrumentSession& session, ViAccessMode lockState,
                                  ViAttr attribute, void* value);

ViStatus setSessionAttribute(InstrumentSession& session, ViAttr attribute, ViAttrState value);

// Tells the session's connection the termination character and whether it ends reads, as the
// session's settings now have them.
void tellTermination(InstrumentSession& session);
