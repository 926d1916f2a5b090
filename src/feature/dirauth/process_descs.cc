#include "feature/dirauth/process_descs.h"

#include "feature/nodelist/node_st.h"

uint32_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg, int severity)
{
  (void)ri;
  (void)severity;
  if (msg)
    *msg = nullptr;
  return 0;
}

void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus)
{
  node->is_valid = (authstatus & FP_INVALID) ? 0 : 1;
  node->is_bad_exit = (authstatus & FP_BADEXIT) ? 1 : 0;
}
