#pragma once
// The operating system's name.

// The system name (for example "Linux"), or "Unknown platform"; asked once,
// valid for the life of the process. Not safe for a racing first call.
const char *get_uname(void);
