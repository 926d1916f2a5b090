#pragma once
// The kinds of directory information a directory server serves or a relay
// publishes, as a bit set.

#include <cstdint>

typedef uint32_t dirinfo_type_t;

#define NO_DIRINFO 0
#define V3_DIRINFO (1u << 2)
#define BRIDGE_DIRINFO (1u << 4)
#define EXTRAINFO_DIRINFO (1u << 5)
#define MICRODESC_DIRINFO (1u << 6)
