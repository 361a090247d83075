// A status record saved to a file in the binary protocol, so the reference
// server can answer with exactly what the service answered.
#pragma once

#include <cstdint>
#include <string>

#include "Engine_types.h"

// The record's size in the binary protocol.
uint32_t recordBytes(const EngineThrift::Interface::Th_EMC_STAT& record);
// false when the file cannot be written / read or does not hold a record.
bool saveRecord(const std::string& path, const EngineThrift::Interface::Th_EMC_STAT& record);
bool loadRecord(const std::string& path, EngineThrift::Interface::Th_EMC_STAT* record);
