#include "feature/nodelist/networkstatus.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/ctime/siphash_global.h"
#include "lib/log/util_bug.h"
#include "lib/string/parse_int.h"

namespace {
networkstatus_hooks_t hooks;
}  // namespace

networkstatus_hooks_t *networkstatus_hooks(void)
{
  return &hooks;
}

void networkstatus_hooks_reset(void)
{
  hooks = networkstatus_hooks_t{};
}

namespace {

void free_string_list(smartlist_t *&sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

void free_signature_list(smartlist_t *&sigs)
{
  if (!sigs)
    return;
  SMARTLIST_FOREACH(sigs, document_signature_t *, sig, document_signature_free(sig));
  smartlist_free(sigs);
}

void free_common_digests(void *d) { zub_free_(d); }

}  // namespace

// ---- Lookup indexes ----
// Every relay and every circuit asks the consensus for entries and
// parameters; these flat tables answer as the lists would, with few cache
// misses. Each remembers the list it was built from, so a document whose
// list is replaced (as tests and hand-built documents do) is re-indexed.

namespace {

// The first eight bytes of a digest in bytewise order.
uint64_t load_be64(const char *p)
{
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::little)
    v = __builtin_bswap64(v);
  return v;
}

// A hash of a name of `len` bytes, read in whole words (overlapping at the
// end) so no byte-wise copy stalls the load that follows it.
uint64_t name_hash(const char *name, size_t len)
{
  auto load = [](const char *p, auto word) {
    memcpy(&word, p, sizeof(word));
    return uint64_t(word);
  };
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ len, w;
  if (len >= 8) {
    const char *last = name + len - 8;
    for (; name < last; name += 8)
      h = (h ^ load(name, uint64_t(0))) * 0xff51afd7ed558ccdULL;
    w = load(last, uint64_t(0));
  } else if (len >= 4) {
    w = load(name, uint32_t(0)) | load(name + len - 4, uint32_t(0)) << 32;
  } else if (len > 0) {
    w = uint64_t(uint8_t(name[0])) | uint64_t(uint8_t(name[len / 2])) << 8 |
        uint64_t(uint8_t(name[len - 1])) << 16;
  } else {
    w = 0;
  }
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 32);
}

// Every name a "name=value" entry can answer for: a name followed by "="
// whose remaining text is a decimal int32 (an entry "a=b=5" answers "a=b"),
// with the value of the first such entry, in an open-addressed table.
struct param_table_t {
  const smartlist_t *from = nullptr;
  int n_from = -1;
  std::string names;  // end to end
  struct slot_t {
    uint32_t hash;
    uint32_t off;
    int32_t len;  // -1: empty
    int32_t value;
  };
  std::vector<slot_t> slots;

  bool current(const smartlist_t *list) const
  {
    return from == list && n_from == smartlist_len(list);
  }
  // The slot holding the name, or the empty slot where it would go.
  const slot_t &probe(const char *name, size_t len, uint64_t h) const
  {
    const size_t mask = slots.size() - 1;
    for (size_t i = size_t(h >> 32) & mask;; i = (i + 1) & mask) {
      const slot_t &s = slots[i];
      if (s.len < 0 || (s.hash == uint32_t(h) && size_t(s.len) == len &&
                        !memcmp(names.data() + s.off, name, len)))
        return s;
    }
  }

  void build(const smartlist_t *list)
  {
    from = list;
    n_from = smartlist_len(list);
    names.clear();
    size_t n_names = 0;
    for (int i = 0; i < n_from; ++i) {
      const auto *p = static_cast<const char *>(smartlist_get(list, i));
      for (const char *eq = strchr(p, '='); eq; eq = strchr(eq + 1, '='))
        ++n_names;
    }
    size_t size = 8;
    while (size < 2 * n_names)
      size *= 2;
    slots.assign(size, slot_t{0, 0, -1, 0});
    for (int i = 0; i < n_from; ++i) {
      const auto *p = static_cast<const char *>(smartlist_get(list, i));
      for (const char *eq = strchr(p, '='); eq; eq = strchr(eq + 1, '=')) {
        int ok = 0;
        const long v = zub_parse_long(eq + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
        const size_t len = size_t(eq - p);
        const uint64_t h = name_hash(p, len);
        auto &s = const_cast<slot_t &>(probe(p, len, h));
        // An earlier entry with this name keeps it.
        if (!ok || s.len >= 0)
          continue;
        s = {uint32_t(h), uint32_t(names.size()), int32_t(len), int32_t(v)};
        names.append(p, len);
      }
    }
  }

  bool find(const char *name, int32_t *value_out) const
  {
    const size_t len = strlen(name);
    const slot_t &s = probe(name, len, name_hash(name, len));
    if (s.len < 0)
      return false;
    *value_out = s.value;
    return true;
  }
};

// The entries' identities as eight-byte prefixes, contiguous, in list order.
struct id_index_t {
  const smartlist_t *from = nullptr;
  int n_from = -1;
  bool sorted = false;  // else the list is searched as it stands
  std::vector<uint64_t> prefix;

  bool current(const smartlist_t *list) const
  {
    return from == list && n_from == smartlist_len(list);
  }
  void build(const smartlist_t *list)
  {
    from = list;
    n_from = smartlist_len(list);
    prefix.resize(size_t(n_from));
    sorted = true;
    for (int i = 0; i < n_from; ++i) {
      const auto *rs = static_cast<const routerstatus_t *>(smartlist_get(list, i));
      prefix[size_t(i)] = load_be64(rs->identity_digest);
      if (i > 0 && memcmp(static_cast<const routerstatus_t *>(smartlist_get(list, i - 1))
                              ->identity_digest,
                          rs->identity_digest, DIGEST_LEN) >= 0)
        sorted = false;
    }
  }
  routerstatus_t *find(const smartlist_t *list, const char *digest) const
  {
    const size_t n = prefix.size();
    if (n == 0)
      return nullptr;
    // Branch-free lower bound: the probes do not wait on mispredictions.
    const uint64_t key = load_be64(digest);
    const uint64_t *base = prefix.data();
    for (size_t len = n; len > 1;) {
      const size_t half = len / 2;
      base = base[half] < key ? base + half : base;
      len -= half;
    }
    size_t i = size_t(base - prefix.data()) + (*base < key);
    // Entries sharing the prefix sit together in identity order.
    for (; i < n && prefix[i] == key; ++i) {
      auto *rs = static_cast<routerstatus_t *>(smartlist_get(list, int(i)));
      const int c = memcmp(rs->identity_digest, digest, DIGEST_LEN);
      if (c == 0)
        return rs;
      if (c > 0)
        break;
    }
    return nullptr;
  }
};

// The descriptor-digest map as an open-addressed table of prefixes. The
// multiplier is secret, so relays that choose their descriptors cannot aim
// them at one run of slots.
struct desc_index_t {
  const digestmap_t *from = nullptr;
  bool usable = false;  // else the map is asked
  uint64_t mult = 0;
  int shift = 0;
  struct slot_t {
    uint64_t prefix;
    routerstatus_t *rs;  // null: empty
  };
  std::vector<slot_t> slots;

  size_t home(uint64_t key) const { return size_t((key * mult) >> shift); }
  void build(const digestmap_t *map)
  {
    from = map;
    usable = true;
    size_t size = 8;
    while (size < 2 * size_t(digestmap_size(map)))
      size *= 2;
    shift = 64 - std::countr_zero(size);
    static const char kLabel[] = "consensus descriptor-digest index";
    mult = siphash24g(kLabel, sizeof(kLabel)) | 1;
    slots.assign(size, slot_t{0, nullptr});
    DIGESTMAP_FOREACH (const_cast<digestmap_t *>(map), key, routerstatus_t *, rs) {
      // Entries are found by their own digest; a map keyed otherwise (only
      // ever built by hand) is asked directly.
      if (!rs || memcmp(key, rs->descriptor_digest, DIGEST_LEN) != 0)
        usable = false;
      const uint64_t k = load_be64(key);
      size_t i = home(k);
      while (slots[i].rs)
        i = (i + 1) & (size - 1);
      slots[i] = {k, rs};
    } MAP_FOREACH_END;
  }
  routerstatus_t *find(const char *digest) const
  {
    const uint64_t key = load_be64(digest);
    const size_t mask = slots.size() - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
      const slot_t &s = slots[i];
      if (!s.rs)
        return nullptr;
      if (s.prefix == key && !memcmp(s.rs->descriptor_digest, digest, DIGEST_LEN))
        return s.rs;
    }
  }
};

}  // namespace

struct ns_lookup_index_t {
  id_index_t id;
  desc_index_t desc;
  param_table_t net, weights;
};

static ns_lookup_index_t &lookup_index(const networkstatus_t *ns)
{
  if (!ns->lookup_index)
    ns->lookup_index = new ns_lookup_index_t;
  return *ns->lookup_index;
}

bool networkstatus_find_param_(const networkstatus_t *ns, bool weights, const char *name,
                               int32_t *value_out)
{
  const smartlist_t *list = weights ? ns->weight_params : ns->net_params;
  zub_require(list);
  ns_lookup_index_t &idx = lookup_index(ns);
  param_table_t &t = weights ? idx.weights : idx.net;
  if (!t.current(list))
    t.build(list);
  return t.find(name, value_out);
}

routerstatus_t *networkstatus_find_by_desc_digest_(networkstatus_t *ns, const char *digest)
{
  zub_require(ns->desc_digest_map);
  desc_index_t &d = lookup_index(ns).desc;
  if (d.from != ns->desc_digest_map)
    d.build(ns->desc_digest_map);
  if (!d.usable)
    return static_cast<routerstatus_t *>(digestmap_get(ns->desc_digest_map, digest));
  return d.find(digest);
}

void routerstatus_free_(routerstatus_t *rs)
{
  if (!rs)
    return;
  zub_free(rs->exitsummary);
  zub_free(rs);
}

void vote_routerstatus_free_(vote_routerstatus_t *rs)
{
  if (!rs)
    return;
  zub_free(rs->version);
  zub_free(rs->protocols);
  zub_free(rs->status.exitsummary);
  for (vote_microdesc_hash_t *h = rs->microdesc; h;) {
    vote_microdesc_hash_t *next = h->next;
    zub_free(h->microdesc_hash_line);
    zub_free(h);
    h = next;
  }
  zub_free(rs);
}

void document_signature_free_(document_signature_t *sig)
{
  if (!sig)
    return;
  zub_free(sig->signature);
  zub_free(sig);
}

document_signature_t *document_signature_dup(const document_signature_t *sig)
{
  auto *r = static_cast<document_signature_t *>(zub_memdup(sig, sizeof(*sig)));
  if (r->signature)
    r->signature = static_cast<char *>(zub_memdup(sig->signature, size_t(sig->signature_len)));
  return r;
}

void networkstatus_vote_free_(networkstatus_t *ns)
{
  if (!ns)
    return;
  zub_free(ns->client_versions);
  zub_free(ns->server_versions);
  zub_free(ns->recommended_client_protocols);
  zub_free(ns->recommended_relay_protocols);
  zub_free(ns->required_client_protocols);
  zub_free(ns->required_relay_protocols);

  free_string_list(ns->known_flags);
  free_string_list(ns->weight_params);
  free_string_list(ns->net_params);
  free_string_list(ns->supported_methods);
  free_string_list(ns->package_lines);
  if (ns->voters) {
    SMARTLIST_FOREACH_BEGIN (ns->voters, networkstatus_voter_info_t *, voter) {
      zub_free(voter->nickname);
      zub_free(voter->address);
      zub_free(voter->contact);
      free_signature_list(voter->sigs);
      zub_free(voter);
    } SMARTLIST_FOREACH_END(voter);
    smartlist_free(ns->voters);
  }
  authority_cert_free(ns->cert);

  if (ns->routerstatus_list) {
    if (ns->type == NS_TYPE_CONSENSUS) {
      SMARTLIST_FOREACH(ns->routerstatus_list, routerstatus_t *, rs, routerstatus_free(rs));
    } else {
      SMARTLIST_FOREACH(ns->routerstatus_list, vote_routerstatus_t *, rs,
                        vote_routerstatus_free(rs));
    }
    smartlist_free(ns->routerstatus_list);
  }
  free_string_list(ns->bw_file_headers);
  if (ns->desc_digest_map)
    digestmap_free(ns->desc_digest_map, nullptr);
  if (ns->sr_info.commits)
    networkstatus_hooks()->clear_sr_commits(ns);
  zub_free(ns->sr_info.previous_srv);
  zub_free(ns->sr_info.current_srv);
  delete ns->lookup_index;

  // A stale pointer to a freed document shows itself by this pattern.
  memwipe(ns, 0x0B, sizeof(*ns));
  zub_free(ns);
}

void ns_detached_signatures_free_(ns_detached_signatures_t *s)
{
  if (!s)
    return;
  if (s->signatures) {
    for (strmap_iter_t it = strmap_iter_init(s->signatures); !strmap_iter_done(it);
         it = strmap_iter_next(s->signatures, it)) {
      const char *flavor;
      void *val;
      strmap_iter_get(it, &flavor, &val);
      smartlist_t *sigs = static_cast<smartlist_t *>(val);
      free_signature_list(sigs);
    }
    strmap_free(s->signatures, nullptr);
  }
  if (s->digests)
    strmap_free(s->digests, free_common_digests);
  zub_free(s);
}

networkstatus_voter_info_t *networkstatus_get_voter_by_id(networkstatus_t *vote,
                                                          const char *identity)
{
  if (!vote || !vote->voters)
    return nullptr;
  SMARTLIST_FOREACH(vote->voters, networkstatus_voter_info_t *, voter, {
    if (zub_memeq(voter->identity_digest, identity, DIGEST_LEN))
      return voter;
  });
  return nullptr;
}

document_signature_t *networkstatus_get_voter_sig_by_alg(const networkstatus_voter_info_t *voter,
                                                         digest_algorithm_t alg)
{
  if (!voter->sigs)
    return nullptr;
  SMARTLIST_FOREACH(voter->sigs, document_signature_t *, sig, {
    if (sig->alg == alg)
      return sig;
  });
  return nullptr;
}

int compare_digest_to_routerstatus_entry(const void *p_key, const void **p_member)
{
  auto *rs = static_cast<const routerstatus_t *>(*p_member);
  return zub_memcmp(p_key, rs->identity_digest, DIGEST_LEN);
}

int compare_digest_to_vote_routerstatus_entry(const void *p_key, const void **p_member)
{
  auto *vrs = static_cast<const vote_routerstatus_t *>(*p_member);
  return zub_memcmp(p_key, vrs->status.identity_digest, DIGEST_LEN);
}

int compare_vote_routerstatus_entries(const void **_a, const void **_b)
{
  auto *a = static_cast<const vote_routerstatus_t *>(*_a);
  auto *b = static_cast<const vote_routerstatus_t *>(*_b);
  return zub_memcmp(a->status.identity_digest, b->status.identity_digest, DIGEST_LEN);
}

routerstatus_t *networkstatus_vote_find_mutable_entry(networkstatus_t *ns, const char *digest)
{
  if (!ns->routerstatus_list)
    return nullptr;
  id_index_t &id = lookup_index(ns).id;
  if (!id.current(ns->routerstatus_list))
    id.build(ns->routerstatus_list);
  if (!id.sorted)
    return static_cast<routerstatus_t *>(
        smartlist_bsearch(ns->routerstatus_list, digest, compare_digest_to_routerstatus_entry));
  return id.find(ns->routerstatus_list, digest);
}

const routerstatus_t *networkstatus_vote_find_entry(networkstatus_t *ns, const char *digest)
{
  return networkstatus_vote_find_mutable_entry(ns, digest);
}

int networkstatus_vote_find_entry_idx(networkstatus_t *ns, const char *digest, int *found_out)
{
  if (!ns->routerstatus_list) {
    *found_out = 0;
    return 0;
  }
  return smartlist_bsearch_idx(ns->routerstatus_list, digest,
                               compare_digest_to_routerstatus_entry, found_out);
}

int networkstatus_parse_flavor_name(const char *flavname)
{
  if (!strcmp(flavname, "ns"))
    return FLAV_NS;
  if (!strcmp(flavname, "microdesc"))
    return FLAV_MICRODESC;
  return -1;
}

const char *networkstatus_get_flavor_name(consensus_flavor_t flav)
{
  switch (flav) {
    case FLAV_NS:
      return "ns";
    case FLAV_MICRODESC:
      return "microdesc";
  }
  zub_unreachable_once();
  return "??";
}
