#include "feature/relay/dns.h"

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/or/edge_connection_st.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

void assert_connection_edge_not_dns_pending(const edge_connection_t *) {}

// No name is being resolved until the resolver exists: a stream said to
// wait for one is reported, and nothing else is held for it.
void connection_dns_remove(edge_connection_t *conn)
{
  zub_require(conn->base_.type == CONN_TYPE_EXIT);
  zub_require(conn->base_.state == EXIT_CONN_STATE_RESOLVING);
  log_notice(LD_BUG, "Address %s is not pending. Dropping.",
             escaped_safe_str(conn->base_.address));
}

// No exit resolver yet: nothing to configure, so nothing can fail.
int dns_init(void)
{
  return 0;
}

int has_dns_init_failed(void)
{
  return 0;
}

void dns_reset_correctness_checks(void) {}

void dns_free_all(void) {}

void dns_reset(void) {}

// Nor any cache of answers.
size_t dns_cache_total_allocation(void)
{
  return 0;
}

size_t dns_cache_handle_oom(time_t, size_t)
{
  return 0;
}
