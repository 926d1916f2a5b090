#pragma once
// Exits as the node list knows them from their descriptors alone: the
// relay 198.51.100.<n> on port 9001, with identity n repeated, running,
// under the exit policy given. Released with the node list.

#include <cstring>
#include <vector>

#include "core/or/policies.h"
#include "core/or/policy_text.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/malloc/malloc.h"

class KnownExits {
 public:
  KnownExits() { nodelist_free_all(); }
  ~KnownExits()
  {
    nodelist_free_all();
    for (routerinfo_t *ri : ris_)
      routerinfo_free(ri);
  }
  KnownExits(const KnownExits &) = delete;
  KnownExits &operator=(const KnownExits &) = delete;

  // `ipv6_summary` is the descriptor's IPv6 policy summary, when it has one.
  node_t *add(const char *nickname, const std::vector<const char *> &policy,
              const char *ipv6_summary = nullptr)
  {
    auto *ri = zub_new_zero<routerinfo_t>();
    const uint8_t id = uint8_t(ris_.size() + 1);
    memset(ri->cache_info.identity_digest, id, DIGEST_LEN);
    ri->nickname = zub_strdup(nickname);
    ri->addr = 0xC6336400u + id;  // 198.51.100.id
    ri->or_port = 9001;
    ri->exit_policy = policy_test::expanded(policy);
    ri->policy_is_reject_star = policy_is_reject_star(ri->exit_policy, AF_INET, 1) &&
                                policy_is_reject_star(ri->exit_policy, AF_INET6, 1);
    if (ipv6_summary)
      ri->ipv6_exit_policy = parse_short_policy(ipv6_summary);
    routerinfo_t *old = nullptr;
    node_t *n = nodelist_set_routerinfo(ri, &old);
    n->is_running = 1;
    ris_.push_back(ri);
    return n;
  }

 private:
  std::vector<routerinfo_t *> ris_;
};
