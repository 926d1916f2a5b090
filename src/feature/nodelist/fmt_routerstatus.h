#pragma once
// Writes a relay's entry in its consensus, vote and controller forms.

#include "feature/nodelist/networkstatus.h"

enum routerstatus_format_type_t : int {
  NS_V2 = 0,
  NS_V3_CONSENSUS = 1,
  NS_V3_VOTE = 2,
  NS_CONTROL_PORT = 3,
  NS_V3_CONSENSUS_MICRODESC = 4,
};

// A new text, or null when the form needs a descriptor that is not held.
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                const char *protocols, routerstatus_format_type_t format,
                                int consensus_method, const vote_routerstatus_t *vrs);
