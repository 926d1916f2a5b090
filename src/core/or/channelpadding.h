#pragma once
// Link padding, as a new consensus reaches it.

struct networkstatus_t;

// Re-reads the link-padding parameters ("nf_ito_low", "nf_ito_high" and the
// rest of that family) from the consensus.
void channelpadding_new_consensus_params(const networkstatus_t *ns);
