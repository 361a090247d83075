// The status and error snapshots: the controller's status record and its
// error and operator messages translated into the service's RPC records.
#pragma once

#include "Engine_types.h"
#include "msg/emc_nml.hh"

// Refreshes the link's status record and copies it into `out`. The record
// changes only when a whole status record arrives: a refresh that fails or
// finds anything else (another message type, a short message, a buffer
// whose lock cannot be had in time) leaves the last whole record, which is
// copied. Without a status record `*out` is left as it was.
void takeStatusSnapshot(EngineThrift::Interface::Th_EMC_STAT* out);

// Copies the task and motion parts of `from` into `*out`: every value of
// the RPC record, element i of an array into the numbered field i+1, texts
// up to their first NUL (at most the field's width). An enumeration value
// the service does not list leaves its field as it was. The __isset flags
// are not touched.
void copyStatus(const EMC_STAT& from, EngineThrift::Interface::Th_EMC_STAT* out);

// Takes at most one message off the error buffer and returns the three
// texts in `*out` (at most one of them non-empty), then clears them, all
// under the error lock, so each message reaches one caller once.
void takeErrorMessage(EngineThrift::Interface::Th_errorMessage* out);
