#include "feature/nodelist/networkstatus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "feature/dirauth/dirvote.h"
#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/authcert.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"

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
    dirvote_clear_commits(ns);
  zub_free(ns->sr_info.previous_srv);
  zub_free(ns->sr_info.current_srv);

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
  return static_cast<routerstatus_t *>(
      smartlist_bsearch(ns->routerstatus_list, digest, compare_digest_to_routerstatus_entry));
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
