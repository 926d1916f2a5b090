#include <string>
#include <vector>

#include "core/or/policies.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"

namespace {

// Ranges of ports whose accept bit equals `want`, as "a,b-c".
std::string port_ranges(const std::vector<bool> &accepted, bool want)
{
  std::string out;
  for (int port = 1; port <= 65535;) {
    if (accepted[port] != want) {
      ++port;
      continue;
    }
    int last = port;
    while (last < 65535 && accepted[last + 1] == want)
      ++last;
    if (!out.empty())
      out += ',';
    out += std::to_string(port);
    if (last != port)
      out += '-' + std::to_string(last);
    port = last + 1;
  }
  return out;
}

}  // namespace

char *policy_summarize(const smartlist_t *policy, sa_family_t family)
{
  std::vector<bool> accepted(65536, true), decided(65536, false);
  const int n = policy ? smartlist_len(policy) : 0;
  for (int i = 0; i < n; ++i) {
    const auto *p = static_cast<const addr_policy_t *>(smartlist_get(policy, i));
    const sa_family_t f = zub_addr_family(&p->addr);
    // Only a rule over every address of the family decides a port for the
    // summary; one for some addresses (private blocks included) does not.
    if (p->is_private || p->maskbits != 0 || (f != AF_UNSPEC && f != family))
      continue;
    const int lo = p->prt_min ? p->prt_min : 1;
    for (int port = lo; port <= p->prt_max; ++port) {
      if (decided[port])
        continue;
      decided[port] = true;
      accepted[port] = p->policy_type == ADDR_POLICY_ACCEPT;
    }
  }
  const std::string acc = port_ranges(accepted, true);
  const std::string rej = port_ranges(accepted, false);
  std::string out;
  if (acc.empty())
    out = "reject 1-65535";
  else if (rej.empty() || acc.size() <= rej.size())
    out = "accept " + acc;
  else
    out = "reject " + rej;
  return zub_strdup(out.c_str());
}
