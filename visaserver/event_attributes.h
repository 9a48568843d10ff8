// The attributes of an event's context: its type, and an I/O completion's job, status, buffer,
// count and operation, each in the width the standard gives it.
#pragma once

#include "handle_table.h"
#include "session_attributes.h"

AttributeRead getEventAttribute(const EventContext& event, ViAttr attribute, void* value);
