// The controller's process-wide settings that the link uses. Plain
// variables without a lock: the link's own lock guards them.
#pragma once

// Built-in NML configuration file, used until an INI file names another.
#define EMC_DEFAULT_NMLFILE "/opt/corvix/share/controller/controller.nml"

// NML configuration file every channel to the controller is opened with: a
// zero-terminated path of at most 254 characters.
extern char emc_nmlfile[255];

// Debug flags from the INI file (0 until one is loaded). Bit 0x40 lets the
// NML library print while the channels are being opened.
extern int emc_debug;
constexpr int EMC_DEBUG_NML = 0x40;
