// A consensus over arbitrary text, then every lookup the rest of the process
// makes of it: parameters and bandwidth weights through the document's
// index must answer as a scan of their lists does, and entries found by
// identity or descriptor digest must be the ones a walk of the entries finds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/log.h"

#include "../quiet_start.h"

namespace {

void check(bool ok)
{
  if (!ok)
    abort();
}

// Names to ask for: every listed one, and near misses of each.
std::vector<std::string> names_from(const smartlist_t *list)
{
  std::vector<std::string> out = {"", "bwweightscale", "circwindow", "Wgg", "Wmd"};
  if (!list)
    return out;
  SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(list), const char *, p) {
    const char *eq = strchr(p, '=');
    const std::string name = eq ? std::string(p, size_t(eq - p)) : std::string(p);
    out.push_back(name);
    out.push_back(name + "x");
    if (!name.empty())
      out.push_back(name.substr(0, name.size() - 1));
  } SMARTLIST_FOREACH_END(p);
  return out;
}

void check_params(networkstatus_t *ns)
{
  for (const std::string &name : names_from(ns->net_params)) {
    const char *n = name.c_str();
    if (!ns->net_params) {
      check(networkstatus_get_param(ns, n, 7, 0, 10) == 7);
      continue;
    }
    check(networkstatus_get_param(ns, n, 0, INT32_MIN, INT32_MAX) ==
          get_net_param_from_list(ns->net_params, n, 0, INT32_MIN, INT32_MAX));
    check(networkstatus_get_param(ns, n, 7, 0, 10) ==
          get_net_param_from_list(ns->net_params, n, 7, 0, 10));
  }
  const int32_t scale =
      ns->net_params ? get_net_param_from_list(ns->net_params, "bwweightscale", 10000, 1, INT32_MAX)
                     : 10000;
  for (const std::string &name : names_from(ns->weight_params)) {
    const char *n = name.c_str();
    int32_t want = -1;
    if (ns->weight_params) {
      want = get_net_param_from_list(ns->weight_params, n, -1, -1, INT32_MAX);
      if (want > scale)
        want = scale;
    }
    check(networkstatus_get_bw_weight(ns, n, -1) == want);
  }
}

void check_entries(networkstatus_t *ns)
{
  smartlist_t *list = ns->routerstatus_list;
  auto walk_id = [&](const char *d) -> routerstatus_t * {
    SMARTLIST_FOREACH(list, routerstatus_t *, rs,
                      if (!memcmp(rs->identity_digest, d, DIGEST_LEN)) return rs);
    return nullptr;
  };
  auto walk_desc = [&](const char *d) -> routerstatus_t * {
    routerstatus_t *last = nullptr;  // a map filled in list order keeps the last
    SMARTLIST_FOREACH(list, routerstatus_t *, rs,
                      if (!memcmp(rs->descriptor_digest, d, DIGEST_LEN)) last = rs);
    return last;
  };
  std::vector<std::string> ids, descs;
  SMARTLIST_FOREACH_BEGIN (list, routerstatus_t *, rs) {
    std::string id(rs->identity_digest, DIGEST_LEN), desc(rs->descriptor_digest, DIGEST_LEN);
    ids.push_back(id);
    descs.push_back(desc);
    // Neighbours of each key, above and below.
    for (int delta : {1, -1}) {
      std::string i2 = id, d2 = desc;
      i2[DIGEST_LEN - 1] = char(uint8_t(i2[DIGEST_LEN - 1]) + delta);
      d2[0] = char(uint8_t(d2[0]) + delta);
      ids.push_back(i2);
      descs.push_back(d2);
    }
  } SMARTLIST_FOREACH_END(rs);
  ids.push_back(std::string(DIGEST_LEN, '\0'));
  ids.push_back(std::string(DIGEST_LEN, '\xff'));
  descs.push_back(std::string(DIGEST_LEN, '\0'));
  for (const std::string &id : ids)
    check(networkstatus_vote_find_mutable_entry(ns, id.data()) == walk_id(id.data()));
  for (const std::string &d : descs)
    check(router_get_mutable_consensus_status_by_descriptor_digest(ns, d.data()) ==
          walk_desc(d.data()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool quiet = (fuzz_quiet_start(), true);
  (void)quiet;
  std::unique_ptr<char[]> text(new char[size + 1]);
  memcpy(text.get(), data, size);
  text[size] = '\0';
  const char *eos = nullptr;
  networkstatus_t *ns = networkstatus_parse_vote_from_string(text.get(), &eos, NS_TYPE_CONSENSUS);
  if (ns) {
    check_params(ns);
    check_entries(ns);
    // Asked again, the built indexes answer the same.
    check_params(ns);
    check_entries(ns);
  }
  networkstatus_vote_free(ns);
  return 0;
}
