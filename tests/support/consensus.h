#pragma once
// Consensus records built in memory for tests.

#include <ctime>

#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

// A consensus of no relays, valid from `valid_after` for three hours and
// fresh for the first; owned by the caller (networkstatus_vote_free).
inline networkstatus_t *empty_consensus(consensus_flavor_t flavor, time_t valid_after)
{
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = NS_TYPE_CONSENSUS;
  ns->flavor = flavor;
  ns->valid_after = valid_after;
  ns->fresh_until = valid_after + 3600;
  ns->valid_until = valid_after + 10800;
  ns->routerstatus_list = smartlist_new();
  ns->net_params = smartlist_new();
  ns->known_flags = smartlist_new();
  ns->voters = smartlist_new();
  return ns;
}
