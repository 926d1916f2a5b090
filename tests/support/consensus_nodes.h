#pragma once
// A node list built from a consensus of generated relays, for tests that
// need known nodes.

#include <vector>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"

// Parses a consensus (ns flavour) of `entries`, laid out as `layout` says
// otherwise, makes it the current one, builds the node list from it and
// moves the approximate clock a minute into it. The consensus, or null when
// it does not parse.
inline networkstatus_t *install_consensus_nodes(const std::vector<dirgen::Entry> &entries,
                                                dirgen::NsLayout layout = {})
{
  layout.entries = entries;
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
  if (!ns)
    return nullptr;
  current_ns_consensus = ns;
  update_approx_time(layout.valid_after + 60);
  nodelist_set_consensus(ns);
  return ns;
}
