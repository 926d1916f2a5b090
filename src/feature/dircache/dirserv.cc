#include "feature/dircache/dirserv.h"

// Nothing is served until the directory server is built, so nothing is kept.
void dirserv_set_cached_consensus_networkstatus(const char *, const char *,
                                                const common_digests_t *, const uint8_t *,
                                                time_t)
{
}

cached_dir_t *dirserv_get_consensus(const char *)
{
  return nullptr;
}
