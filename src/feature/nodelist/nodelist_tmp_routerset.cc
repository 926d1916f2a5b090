// Until the router-set matchers are built no set contains a node; their
// definitions replace these.
#include "feature/nodelist/routerset.h"

[[gnu::weak]] int routerset_contains_node(const routerset_t *set, const node_t *node)
{
  (void)set;
  (void)node;
  return 0;
}

[[gnu::weak]] void routerset_get_all_nodes(smartlist_t *out, const routerset_t *routerset,
                                           const routerset_t *excludeset, int running_only)
{
  (void)out;
  (void)routerset;
  (void)excludeset;
  (void)running_only;
}
