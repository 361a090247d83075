// Circle-check recording: while switched on, a recorder thread drains the X/Y
// sample rings of the shared-memory block into the circle-check file.
#pragma once

#include <cstdint>

// The handler's Th_sendCircleCheck: 1 switches recording on (and starts the
// recorder unless one is still running), any other value switches it off.
// 0 on success; -1 when the shared-memory block is not attached or the
// circle-check file cannot be opened.
int32_t sendCircleCheck(int32_t enable);
