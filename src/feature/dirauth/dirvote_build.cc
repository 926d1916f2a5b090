// Building this authority's vote: the vote object from the router list, its
// signed text, and the microdescriptors whose digests its entries carry.

#include <bsd/string.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/or/policies.h"
#include "core/or/protover.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_hooks.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/dirauth/guardfraction.h"
#include "feature/dirauth/recommend_pkg.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/voteflags.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/fmt_routerstatus.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/selftest.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"

namespace {

// The protocol lines this build votes for.
const char kRecommendedRelayProtocols[] =
    "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=4 Microdesc=1-2 Relay=2";
// The four protocol strings are copied unchanged into the vote, after the vote builder has tested
// each against what this build itself supports. An entry added here therefore needs matching
// support in the protover module first.
const char kRecommendedClientProtocols[] =
    "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=4 Microdesc=1-2 Relay=2";
const char kRequiredClientProtocols[] =
    "Cons=1-2 Desc=1-2 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=4 Microdesc=1-2 Relay=2";
const char kRequiredRelayProtocols[] =
    "Cons=1 Desc=1 DirCache=1 HSDir=1 HSIntro=3 HSRend=1 Link=3-4 Microdesc=1 Relay=1-2";

// Method ranges a relay's microdescriptor is built for: methods below 28
// carry its IPv6 "a" line.
const struct {
  // Both bounds are inclusive. Keep the ranges ascending and adjacent: the merge in
  // dirvote_format_all_microdesc_vote_lines joins two of them only when the earlier high plus one
  // equals the later low, as with 27 and 28.
  int low, high;
} microdesc_consensus_methods[] = {{25, 27}, {28, 28}};

// Frees the strings as well as the list, so it suits only lists that own heap strings. Null is
// accepted.
void free_string_list(smartlist_t *sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

}  // namespace

// Works in two passes, first splitting on commas and then splitting members that still hold
// spaces. "0.4.1, 0.4.2 0.4.3" gives the members "0.4.1" and "0.4.2 0.4.3", and in the end three
// pieces. Members that don't parse as versions are kept whatever `warn` says; the flag only
// controls logging.
char *format_recommended_version_list(const config_line_t *lines, int warn)
{
  smartlist_t *versions = smartlist_new();
  for (const config_line_t *ln = lines; ln; ln = ln->next)
    smartlist_split_string(versions, ln->value, ",", SPLIT_TRIM, 0);
  // Members that hold spaces are split again on whitespace.
  smartlist_t *pieces = smartlist_new();
  // Each string either moves into `pieces` or is freed here, which is why only the container of
  // `versions` is released after the loop.
  SMARTLIST_FOREACH_BEGIN (versions, char *, v) {
    if (strchr(v, ' ')) {
      if (warn)
        log_warn(LD_DIRSERV,
                 "Unexpected space in versions list member %s. (These are supposed to be "
                 "comma-separated; I'll pretend you used commas instead.)",
                 escaped(v));
      smartlist_split_string(pieces, v, nullptr, SPLIT_SKIP_EMPTY, 0);
      zub_free(v);
    } else if (*v) {
      smartlist_add(pieces, v);
    } else {
      zub_free(v);
    }
  } SMARTLIST_FOREACH_END(v);
  smartlist_free(versions);
  if (warn) {
    SMARTLIST_FOREACH(pieces, const char *, v, {
      zub_version_t ver;
      if (zub_version_parse(v, &ver) < 0)
        log_warn(LD_DIRSERV,
                 "Recommended version %s does not look valid.  (I'll include it anyway, since "
                 "you told me to.)",
                 escaped(v));
    });
  }
  sort_version_list(pieces, 1);
  char *result = smartlist_join_strings(pieces, ",", 0, nullptr);
  free_string_list(pieces);
  return result;
}

// A measured bandwidth from the cache wins over what the relay claims. The advertised figure is
// divided by 1000 with truncation, so 1500999 becomes 1500. A null router counts as 0.
uint32_t dirserv_get_bandwidth_for_router_kb(const routerinfo_t *ri)
{
  if (!ri)
    return 0;
  long mbw_kb = 0;
  if (dirserv_query_measured_bw_cache_kb(ri->cache_info.identity_digest, &mbw_kb, nullptr))
    return uint32_t(mbw_kb);
  return router_get_advertised_bandwidth(ri) / 1000;
}

// Sorts by IPv4 address, and within one address puts the relays most worth keeping first: trusted
// authorities, then running relays, then higher bandwidth. The Sybil limit in the vote builder
// cuts from the end of each address group, so changing this order changes which relays lose their
// flags. The identity digest breaks the remaining ties, so the result doesn't depend on the input
// order.
int compare_routerinfo_by_ip_and_bw_(const void **a, const void **b)
{
  const auto *first = static_cast<const routerinfo_t *>(*a);
  const auto *second = static_cast<const routerinfo_t *>(*b);
  if (first->addr != second->addr)
    return first->addr < second->addr ? -1 : 1;
  const int first_auth = router_digest_is_trusted_dir(first->cache_info.identity_digest);
  const int second_auth = router_digest_is_trusted_dir(second->cache_info.identity_digest);
  if (first_auth != second_auth)
    return first_auth ? -1 : 1;
  const node_t *fn = node_get_by_id(first->cache_info.identity_digest);
  const node_t *sn = node_get_by_id(second->cache_info.identity_digest);
  const int first_running = fn && fn->is_running, second_running = sn && sn->is_running;
  if (first_running != second_running)
    return first_running ? -1 : 1;
  const uint32_t bw_first = dirserv_get_bandwidth_for_router_kb(first);
  const uint32_t bw_second = dirserv_get_bandwidth_for_router_kb(second);
  if (bw_first != bw_second)
    return bw_first > bw_second ? -1 : 1;
  return memcmp(first->cache_info.identity_digest, second->cache_info.identity_digest,
                     DIGEST_LEN);
}

// Keeps the name, the version and an optional revision, and drops the rest: "Zub 0.4.5 (r12) on
// Linux" gives "Zub 0.4.5 (r12)", and "Zub 0.4.5 on Linux" gives "Zub 0.4.5". A null platform or
// one with another prefix gives null. The caller owns the result.
char *dirvote_version_from_platform(const char *platform)
{
  if (!platform || strncmp(platform, "Zub ", 4))
    return nullptr;
  const char *end = platform + 4;
  end += strcspn(end, " ");
  // The step of 3 passes the " (r" prefix, whose leading space would otherwise stop the next
  // search at once.
  if (!strncmp(end, " (r", 3)) {
    end += 3;
    end += strcspn(end, " ");
  }
  return zub_strndup(platform, size_t(end - platform));
}

// Writes the microdescriptor as text and then parses that text, so the digest in the result
// belongs to exactly these bytes. Authorities have to arrive at the same digest for the same relay
// and method, so line order, spacing and the conditions for leaving a line out are part of the
// format and can't change without a new consensus method. Returns null when the onion key can't be
// re-encoded or the text doesn't parse to one entry; otherwise the caller owns the result.
microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri, int consensus_method)
{
  std::string text;
  {
    crypto_pk_t *onion = crypto_pk_asn1_decode(ri->onion_pkey, ri->onion_pkey_len);
    char *pem = nullptr;
    size_t pem_len = 0;
    const int bad = !onion || crypto_pk_write_public_key_to_string(onion, &pem, &pem_len);
    crypto_pk_free(onion);
    if (bad) {
      zub_free(pem);
      return nullptr;
    }
    // The PEM text is taken up to its terminator or pem_len, whichever comes first, so it needn't
    // be NUL-terminated.
    text = std::string("onion-key\n") + std::string(pem, strnlen(pem, pem_len));
    zub_free(pem);
  }
  if (ri->onion_curve25519_pkey) {
    char kbuf[CURVE25519_BASE64_PADDED_LEN + 1];
    curve25519_public_to_base64(kbuf, ri->onion_curve25519_pkey);
    text += std::string("ntor-onion-key ") + kbuf + "\n";
  }
  // This is the only line that depends on the method. A relay without an IPv6 address and port
  // gets identical text for all methods, which is what lets the caller merge its ranges.
  if (consensus_method < 28 && !zub_addr_is_null(&ri->ipv6_addr) && ri->ipv6_orport)
    text += std::string("a ") + fmt_addrport(&ri->ipv6_addr, ri->ipv6_orport) + "\n";
  if (ri->declared_family && smartlist_len(ri->declared_family)) {
    char *family = smartlist_join_strings(ri->declared_family, " ", 0, nullptr);
    text += std::string("family ") + family + "\n";
    zub_free(family);
  }
  {
    char *summary = policy_summarize(ri->exit_policy, AF_INET);
    // A policy that rejects every port is expressed by leaving the line out. The same holds for
    // "p6" below.
    if (summary && strcmp(summary, "reject 1-65535"))
      text += std::string("p ") + summary + "\n";
    zub_free(summary);
  }
  if (ri->ipv6_exit_policy) {
    char *p6 = write_short_policy(ri->ipv6_exit_policy);
    if (p6 && strcmp(p6, "reject 1-65535"))
      text += std::string("p6 ") + p6 + "\n";
    zub_free(p6);
  }
  const zub_cert_t *cert = ri->cache_info.signing_key_cert;
  // The relay is bound to its Ed25519 key when the certificate carries one, and otherwise to its
  // RSA identity digest. One of the two lines is written in either case.
  if (cert && cert->signing_key_included) {
    char idbuf[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(idbuf, &cert->signing_key);
    text += std::string("id ed25519 ") + idbuf + "\n";
  } else {
    char idbuf[BASE64_DIGEST_LEN + 1];
    digest_to_base64(idbuf, ri->cache_info.identity_digest);
    text += std::string("id rsa1024 ") + idbuf + "\n";
  }
  smartlist_t *lst = microdescs_parse_from_string(text.c_str(), nullptr, 0, SAVED_NOWHERE, nullptr);
  microdesc_t *result = nullptr;
  if (smartlist_len(lst) == 1) {
    result = static_cast<microdesc_t *>(smartlist_get(lst, 0));
    // Emptying the list takes the result out of it, so that the cleanup loop below doesn't free
    // what is about to be returned. In the failure case the list keeps its members and the loop
    // frees them.
    smartlist_clear(lst);
  } else {
    log_warn(LD_BUG, "We generated a microdescriptor we couldn't parse.");
  }
  SMARTLIST_FOREACH(lst, microdesc_t *, md, microdesc_free(md));
  smartlist_free(lst);
  return result;
}

// Builds one microdescriptor per method range, merges neighbouring ranges whose digests agree, and
// turns what is left into "methods sha256=digest" lines. A relay without IPv6 ends up with one
// line for 25 to 28; one with IPv6 gets a line for 25 to 27 and another for 28. The caller owns
// the returned chain, while the surviving microdescriptors are appended to `microdescriptors_out`.
// The chain is null when no microdescriptor could be made.
vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(const routerinfo_t *ri, time_t now,
                                                                smartlist_t *microdescriptors_out)
{
  struct range_md {
    int low, high;
    microdesc_t *md;
  };
  std::vector<range_md> ranges;
  for (const auto &r : microdesc_consensus_methods) {
    microdesc_t *md = dirvote_create_microdescriptor(ri, r.low);
    if (!md)
      continue;
    // The adjacency test matters because a range that failed to build is skipped: without it,
    // equal digests on both sides of a gap would claim the methods in between.
    if (!ranges.empty() && ranges.back().high + 1 == r.low &&
        zub_memeq(ranges.back().md->digest, md->digest, DIGEST256_LEN)) {
      ranges.back().high = r.high;
      microdesc_free(md);
      continue;
    }
    ranges.push_back({r.low, r.high, md});
  }
  // Kept as parsed votes keep them: the last line first.
  vote_microdesc_hash_t *result = nullptr;
  for (auto &r : ranges) {
    char d64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(d64, reinterpret_cast<const char *>(r.md->digest));
    char *methods = make_consensus_method_list(r.low, r.high, ",");
    auto *h = zub_new_zero<vote_microdesc_hash_t>();
    zub_asprintf(&h->microdesc_hash_line, "%s sha256=%s", methods, d64);
    zub_free(methods);
    h->next = result;
    result = h;
    r.md->last_listed = now;
    smartlist_add(microdescriptors_out, r.md);
  }
  return result;
}

// Turns the router list and this authority's options into a vote object that is still unsigned;
// format_networkstatus_vote writes and signs it. The order of the steps counts: running status and
// measured bandwidths come first, then duplicate removal, the Sybil limit and the flag thresholds,
// and only then the status entries that depend on them all. It also changes shared state, namely
// the routers' omit_from_vote marks, the measured bandwidth cache and the microdescriptor cache.
// Returns null on failure; the caller owns the object.
networkstatus_t *dirserv_generate_networkstatus_vote_obj(crypto_pk_t *private_key,
                                                         authority_cert_t *cert)
{
  zub_require(private_key && cert);
  const or_options_t *options = get_options();
  const time_t now = dirauth_now();
  char signing_key_digest[DIGEST_LEN], identity_digest[DIGEST_LEN];
  if (crypto_pk_get_digest(private_key, signing_key_digest)) {
    log_err(LD_BUG, "Error computing signing key digest");
    return nullptr;
  }
  if (crypto_pk_get_digest(cert->identity_key, identity_digest)) {
    log_err(LD_BUG, "Error computing identity key digest");
    return nullptr;
  }
  uint32_t addr = 0;
  char *hostname = nullptr;
  if (resolve_my_address(LOG_WARN, options, &addr, nullptr, &hostname) < 0) {
    log_warn(LD_NET, "Couldn't resolve my hostname");
    return nullptr;
  }
  // A host name without a dot, such as "localhost", means nothing to other hosts, so the IPv4
  // address is published in its place.
  std::string address;
  if (!hostname || !strchr(hostname, '.'))
    address = fmt_addr32(addr);
  else
    address = hostname;
  zub_free(hostname);

  char *client_versions = nullptr, *server_versions = nullptr;
  if (options->VersioningAuthoritativeDir) {
    client_versions = format_recommended_version_list(options->RecommendedClientVersions, 0);
    server_versions = format_recommended_version_list(options->RecommendedServerVersions, 0);
  }

  // This first read comes before the Sybil sort and the thresholds, which need the bandwidths, and
  // passes no status list because no entries exist yet. The file is read again further down to
  // fill the entries. Without a configured file, leftover measurements are dropped so that they
  // can't influence this vote.
  if (options->V3BandwidthsFile)
    (void)dirserv_read_measured_bandwidths(options->V3BandwidthsFile, nullptr, nullptr);
  else if (dirserv_get_measured_bw_cache_size() > 0)
    dirserv_clear_measured_bw_cache();

  routerlist_t *rl = router_get_routerlist();
  // Has to run before the Sybil sort, whose comparison ranks relays by their running status.
  SMARTLIST_FOREACH(rl->routers, routerinfo_t *, ri, dirserv_set_router_is_running(ri, now));

  // One descriptor per Ed25519 identity: the later one, or on a tie the
  // smaller digest.
  std::vector<routerinfo_t *> routers;
  {
    // Maps each Ed25519 key to the descriptor that currently wins for it. Relays without an
    // included signing key can't be matched this way and all stay in.
    std::map<std::string, routerinfo_t *> by_ed;
    std::vector<routerinfo_t *> all;
    SMARTLIST_FOREACH(rl->routers, routerinfo_t *, ri, {
      ri->omit_from_vote = 0;
      all.push_back(ri);
    });
    for (auto *ri : all) {
      const zub_cert_t *c = ri->cache_info.signing_key_cert;
      if (!c || !c->signing_key_included)
        continue;
      const std::string key(reinterpret_cast<const char *>(c->signing_key.pubkey), 32);
      auto it = by_ed.find(key);
      if (it == by_ed.end()) {
        by_ed[key] = ri;
        continue;
      }
      // The comparison uses only descriptor contents, so authorities holding the same two
      // descriptors drop the same one. If they were published at 10:00 and 11:00, the 11:00 one
      // stays. The loser is only marked, so it remains in the router list.
      routerinfo_t *old = it->second;
      bool newer_wins;
      if (ri->cache_info.published_on != old->cache_info.published_on)
        newer_wins = ri->cache_info.published_on > old->cache_info.published_on;
      else
        newer_wins = memcmp(ri->cache_info.signed_descriptor_digest,
                                 old->cache_info.signed_descriptor_digest, DIGEST_LEN) < 0;
      if (newer_wins) {
        old->omit_from_vote = 1;
        it->second = ri;
      } else {
        ri->omit_from_vote = 1;
      }
    }
    for (auto *ri : all)
      if (!ri->omit_from_vote)
        routers.push_back(ri);
    // Status entries are created in this order, so they are already sorted by identity digest when
    // the guard fraction and bandwidth files are applied to them, ahead of the final sort.
    std::sort(routers.begin(), routers.end(), [](routerinfo_t *a, routerinfo_t *b) {
      return memcmp(a->cache_info.identity_digest, b->cache_info.identity_digest,
                         DIGEST_LEN) < 0;
    });
  }

  // Sybil limit: past AuthDirMaxServersPerAddr relays on one IPv4 address,
  // the ones that sort last lose their flags.
  digestmap_t *omit_as_sybil = digestmap_new();
  {
    smartlist_t *by_ip = smartlist_new();
    for (auto *ri : routers)
      smartlist_add(by_ip, ri);
    smartlist_sort(by_ip, compare_routerinfo_by_ip_and_bw_);
    const int max = options->AuthDirMaxServersPerAddr;
    uint32_t last_addr = 0;
    int addr_count = 0;
    // addr_count is the position within the current address group. With a limit of 2 and three
    // relays on one address the counts run 1, 2, 3 and only the third is marked. A limit of 0
    // turns the check off. The index test handles the first relay, whose address could equal the
    // initial 0.
    SMARTLIST_FOREACH_BEGIN (by_ip, routerinfo_t *, ri) {
      if (ri_sl_idx == 0 || last_addr != ri->addr) {
        last_addr = ri->addr;
        addr_count = 1;
      } else if (++addr_count > max && max > 0) {
        // The map serves as a set: only the presence of a key is tested later, and the stored
        // pointer isn't owned, which is why the map is freed without a destructor for its values.
        digestmap_set(omit_as_sybil, ri->cache_info.identity_digest, ri);
        rep_hist_make_router_pessimal(ri->cache_info.identity_digest, now);
      }
    } SMARTLIST_FOREACH_END(ri);
    smartlist_free(by_ip);
  }

  {
    smartlist_t *rlist = smartlist_new();
    for (auto *ri : routers)
      smartlist_add(rlist, ri);
    dirserv_count_measured_bws(rlist);
    smartlist_free(rlist);
  }
  // Needs the finished Sybil set as well as the count of measured relays made just above.
  dirserv_compute_performance_thresholds(omit_as_sybil);

  const int long_enough = running_long_enough_to_decide_unreachable();
  smartlist_t *routerstatuses = smartlist_new();
  smartlist_t *microdescriptors = smartlist_new();
  for (auto *ri : routers) {
    // Relays skipped from here on get no entry at all, yet they did take part in the Sybil count
    // and were in the list given to the bandwidth count.
    if (ri->protocol_list && protover_contains_long_protocol_names(ri->protocol_list))
      continue;
    // 86400 seconds is one day. A descriptor published exactly one day ago still passes.
    if (ri->cache_info.published_on < now - 86400)
      continue;
    node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
    if (!node)
      continue;
    auto *vrs = zub_new_zero<vote_routerstatus_t>();
    routerstatus_t *rs = &vrs->status;
    set_routerstatus_from_routerinfo(rs, node, ri, now, options->AuthDirListBadExits);
    const zub_cert_t *c = ri->cache_info.signing_key_cert;
    if (c && c->signing_key_included) {
      memcpy(vrs->ed25519_id, c->signing_key.pubkey, 32);
      vrs->has_ed25519_listing = 1;
    }
    // An excess relay stays listed, but with these flags cleared. This has to follow
    // set_routerstatus_from_routerinfo, which fills in the status and would set them again.
    if (digestmap_get(omit_as_sybil, ri->cache_info.identity_digest)) {
      rs->is_authority = rs->is_exit = rs->is_stable = rs->is_fast = 0;
      rs->is_flagged_running = rs->is_named = rs->is_valid = 0;
      rs->is_hs_dir = rs->is_v2_dir = rs->is_possible_guard = 0;
    }
    // Shortly after startup this authority can't yet tell which relays are unreachable. It then
    // clears Running on every entry and also leaves the flag out of known-flags below, so the vote
    // expresses no opinion instead of voting all relays down.
    if (!long_enough)
      rs->is_flagged_running = 0;
    vrs->version = dirvote_version_from_platform(ri->platform);
    if (ri->protocol_list) {
      vrs->protocols = zub_strdup(ri->protocol_list);
    } else {
      // Relays that list no protocols get the set derived from their version. With no usable
      // version or no match the field becomes an empty string, never null.
      const char *old = protover_compute_for_old_zub(vrs->version ? vrs->version : "");
      vrs->protocols = zub_strdup(old ? old : "");
    }
    vrs->microdesc = dirvote_format_all_microdesc_vote_lines(ri, now, microdescriptors);
    smartlist_add(routerstatuses, vrs);
  }
  digestmap_free(omit_as_sybil, nullptr);

  {
    smartlist_t *added = microdescs_add_list_to_cache(get_microdesc_cache(), microdescriptors,
                                                      SAVED_NOWHERE, 0);
    smartlist_free(added);  // the cache took the list and its members
  }

  smartlist_t *bw_file_headers = nullptr;
  // The guard fraction and bandwidth files write into existing entries, so they are read after the
  // loop that creates them.
  if (options->GuardfractionFile)
    (void)dirserv_read_guardfraction_file(options->GuardfractionFile, routerstatuses);
  if (options->V3BandwidthsFile) {
    bw_file_headers = smartlist_new();
    (void)dirserv_read_measured_bandwidths(options->V3BandwidthsFile, routerstatuses,
                                           bw_file_headers);
  } else if (dirserv_get_measured_bw_cache_size() > 0) {
    dirserv_clear_measured_bw_cache();
  }
  smartlist_sort(routerstatuses, compare_vote_routerstatus_entries);

  auto *v3_out = zub_new_zero<networkstatus_t>();
  v3_out->type = NS_TYPE_VOTE;
  v3_out->published = now;
  {
    const networkstatus_t *current = networkstatus_get_live_consensus(now);
    // The voting interval comes from the live consensus if there is one: valid-after 12:00 and
    // fresh-until 13:00 give 3600 seconds. Without a live consensus the initial testing interval
    // is used.
    const int last_interval = current ? int(current->fresh_until - current->valid_after)
                                      : options->TestingV3AuthInitialVotingInterval;
    v3_out->valid_after = voting_schedule_get_start_of_next_interval(
        now, last_interval, options->TestingV3AuthVotingStartOffset);
    log_notice(LD_DIR, "Choosing valid-after time in vote as %s: consensus_set=%d, "
                       "last_interval=%d",
               dirvote_iso_time(v3_out->valid_after).c_str(), current ? 1 : 0, last_interval);
  }
  zub_require(options->V3AuthVotingInterval > 0 && options->V3AuthNIntervalsValid > 0);
  zub_require(options->V3AuthVoteDelay > 0 && options->V3AuthDistDelay > 0);
  // An interval of 3600 seconds with 3 valid intervals makes the vote fresh for one hour and valid
  // for three. The cast to time_t widens the product before multiplying.
  v3_out->fresh_until = v3_out->valid_after + options->V3AuthVotingInterval;
  v3_out->valid_until =
      v3_out->valid_after + time_t(options->V3AuthVotingInterval) * options->V3AuthNIntervalsValid;
  v3_out->vote_seconds = options->V3AuthVoteDelay;
  v3_out->dist_seconds = options->V3AuthDistDelay;
  // The vote object takes over both version strings here, and they stay null when this authority
  // doesn't recommend versions, in which case their lines are left out of the text.
  v3_out->client_versions = client_versions;
  v3_out->server_versions = server_versions;
  zub_require(protover_all_supported(kRequiredRelayProtocols, nullptr));
  zub_require(protover_all_supported(kRequiredClientProtocols, nullptr));
  zub_expect(protover_all_supported(kRecommendedRelayProtocols, nullptr));
  zub_expect(protover_all_supported(kRecommendedClientProtocols, nullptr));
  v3_out->recommended_relay_protocols = zub_strdup(kRecommendedRelayProtocols);
  v3_out->recommended_client_protocols = zub_strdup(kRecommendedClientProtocols);
  v3_out->required_client_protocols = zub_strdup(kRequiredClientProtocols);
  v3_out->required_relay_protocols = zub_strdup(kRequiredRelayProtocols);

  v3_out->package_lines = smartlist_new();
  // Invalid package lines are dropped silently; the valid ones are copied, so the vote doesn't
  // point into the options.
  for (const config_line_t *cl = options->RecommendedPackages; cl; cl = cl->next)
    if (validate_recommended_package_line(cl->value))
      smartlist_add_strdup(v3_out->package_lines, cl->value);

  v3_out->known_flags = smartlist_new();
  smartlist_split_string(v3_out->known_flags, "Authority Exit Fast Guard Stable V2Dir Valid HSDir",
                         nullptr, SPLIT_SKIP_EMPTY, 0);
  if (long_enough)
    smartlist_add_strdup(v3_out->known_flags, "Running");
  if (options->AuthDirListBadExits)
    smartlist_add_strdup(v3_out->known_flags, "BadExit");
  smartlist_sort_strings(v3_out->known_flags);

  // net_params stays null without configured parameters, and the formatter then writes a "params"
  // line with no values.
  if (options->ConsensusParams) {
    v3_out->net_params = smartlist_new();
    smartlist_split_string(v3_out->net_params, options->ConsensusParams, nullptr,
                           SPLIT_SKIP_EMPTY, 0);
    smartlist_sort_strings(v3_out->net_params);
  }
  v3_out->bw_file_headers = bw_file_headers;

  auto *voter = zub_new_zero<networkstatus_voter_info_t>();
  voter->nickname = zub_strdup(options->Nickname ? options->Nickname : "Unnamed");
  memcpy(voter->identity_digest, identity_digest, DIGEST_LEN);
  voter->sigs = smartlist_new();
  voter->address = zub_strdup(address.c_str());
  voter->addr = addr;
  voter->dir_port = uint16_t(router_get_advertised_dir_port(options, 0));
  voter->or_port = uint16_t(router_get_advertised_or_port(options));
  voter->contact = zub_strdup(options->ContactInfo ? options->ContactInfo : "(none)");
  if (options->V3AuthUseLegacyKey) {
    authority_cert_t *c = get_my_v3_legacy_cert();
    // An all-zero legacy digest stands for "none" and suppresses the legacy-dir-key line. The
    // digest is wiped again after a failure so that a half-written value can't be published.
    if (c && crypto_pk_get_digest(c->identity_key, voter->legacy_id_digest)) {
      log_warn(LD_BUG, "Unable to compute digest of legacy v3 identity key");
      memset(voter->legacy_id_digest, 0, DIGEST_LEN);
    }
  }
  v3_out->voters = smartlist_new();
  smartlist_add(v3_out->voters, voter);
  // The certificate is parsed afresh from its text, which gives the vote a copy of its own to free
  // and leaves the caller's `cert` untouched.
  v3_out->cert = authority_cert_parse_from_string(cert->cache_info.signed_descriptor_body, nullptr);
  if (!v3_out->cert) {
    log_err(LD_BUG, "Our own authority certificate does not parse.");
    networkstatus_vote_free(v3_out);
    return nullptr;
  }
  v3_out->routerstatus_list = routerstatuses;
  return v3_out;
}

// Writes the vote in the line order of the directory format, signs it, and parses the result again
// before handing it out. The object needs a certificate and exactly one voter. Flag thresholds and
// the shared-random section come from the current state of other modules rather than from `v3_ns`,
// so the text should be made right after the object. Returns an owned string, or null if signing
// or the final parse fails.
char *format_networkstatus_vote(crypto_pk_t *private_signing_key, networkstatus_t *v3_ns)
{
  zub_require(v3_ns->type == NS_TYPE_VOTE || v3_ns->type == NS_TYPE_OPINION);
  zub_require(v3_ns->cert);
  zub_require(v3_ns->voters && smartlist_len(v3_ns->voters) == 1);
  const auto *voter = static_cast<networkstatus_voter_info_t *>(smartlist_get(v3_ns->voters, 0));
  std::string out;
  char *line = nullptr;
  // `fmt` has to be a literal from this function. Values from options or relays go in as arguments
  // only, since a percent sign inside them would otherwise be read as a format directive.
  auto addf = [&](const char *fmt, auto... args) {
    zub_asprintf(&line, fmt, args...);
    out += line;
    zub_free(line);
  };
  auto add_if = [&](const char *kw, const char *value) {
    if (value)
      addf("%s %s\n", kw, value);
  };
  char signing_key_digest[DIGEST_LEN];
  if (crypto_pk_get_digest(private_signing_key, signing_key_digest)) {
    log_warn(LD_BUG, "Unable to get fingerprint for signing key");
    return nullptr;
  }
  char *methods = make_consensus_method_list(MIN_SUPPORTED_CONSENSUS_METHOD,
                                             MAX_SUPPORTED_CONSENSUS_METHOD, " ");
  addf("network-status-version 3\n");
  addf("vote-status %s\n", v3_ns->type == NS_TYPE_VOTE ? "vote" : "opinion");
  addf("consensus-methods %s\n", methods);
  zub_free(methods);
  addf("published %s\n", dirvote_iso_time(v3_ns->published).c_str());
  addf("valid-after %s\n", dirvote_iso_time(v3_ns->valid_after).c_str());
  addf("fresh-until %s\n", dirvote_iso_time(v3_ns->fresh_until).c_str());
  addf("valid-until %s\n", dirvote_iso_time(v3_ns->valid_until).c_str());
  addf("voting-delay %d %d\n", v3_ns->vote_seconds, v3_ns->dist_seconds);
  add_if("client-versions", v3_ns->client_versions);
  add_if("server-versions", v3_ns->server_versions);
  add_if("recommended-relay-protocols", v3_ns->recommended_relay_protocols);
  add_if("recommended-client-protocols", v3_ns->recommended_client_protocols);
  add_if("required-relay-protocols", v3_ns->required_relay_protocols);
  add_if("required-client-protocols", v3_ns->required_client_protocols);
  {
    std::vector<std::string> packages;
    if (v3_ns->package_lines)
      SMARTLIST_FOREACH(v3_ns->package_lines, const char *, p, {
        if (validate_recommended_package_line(p))
          packages.emplace_back(p);
      });
    // Sorting makes the output independent of the order in the configuration.
    std::sort(packages.begin(), packages.end());
    for (auto &p : packages)
      addf("package %s\n", p.c_str());
  }
  {
    char *flags = smartlist_join_strings(v3_ns->known_flags, " ", 0, nullptr);
    addf("known-flags %s\n", flags);
    zub_free(flags);
  }
  {
    char *thresholds = dirserv_get_flag_thresholds_line();
    addf("flag-thresholds %s\n", thresholds);
    zub_free(thresholds);
  }
  {
    char *params = v3_ns->net_params ? smartlist_join_strings(v3_ns->net_params, " ", 0, nullptr)
                                     : zub_strdup("");
    addf("params %s\n", params);
    zub_free(params);
  }
  addf("dir-source %s %s %s %s %d %d\n", voter->nickname, dirvote_hex(voter->identity_digest).c_str(),
       voter->address, std::string(fmt_addr32(voter->addr)).c_str(), int(voter->dir_port),
       int(voter->or_port));
  addf("contact %s\n", voter->contact);
  {
    char *sr = sr_get_string_for_vote();
    if (sr)
      out += sr;
    zub_free(sr);
  }
  if (v3_ns->bw_file_headers) {
    char *headers = smartlist_join_strings(v3_ns->bw_file_headers, " ", 0, nullptr);
    // Both limits are inclusive: 50 headers and 1024 characters, joining spaces counted, still
    // pass. Beyond them the values are blanked, so an oversized list isn't published in part.
    if (smartlist_len(v3_ns->bw_file_headers) > 50 || strlen(headers) > 1024) {
      zub_unreachable();
      headers[0] = '\0';
    }
    addf("bandwidth-file-headers %s\n", headers);
    zub_free(headers);
  }
  if (!safe_mem_is_zero(voter->legacy_id_digest, DIGEST_LEN))
    addf("legacy-dir-key %s\n", dirvote_hex(voter->legacy_id_digest).c_str());
  // The certificate goes in byte for byte using its stored length, because it carries a signature
  // of its own that any reformatting would break.
  out.append(v3_ns->cert->cache_info.signed_descriptor_body,
             v3_ns->cert->cache_info.signed_descriptor_len);
  SMARTLIST_FOREACH_BEGIN (v3_ns->routerstatus_list, vote_routerstatus_t *, vrs) {
    char *entry = routerstatus_format_entry(&vrs->status, vrs->version, vrs->protocols,
                                            NS_V3_VOTE, MAX_SUPPORTED_CONSENSUS_METHOD, vrs);
    if (entry)
      out += entry;
    zub_free(entry);
    std::vector<const char *> m_lines;
    for (const vote_microdesc_hash_t *h = vrs->microdesc; h; h = h->next)
      m_lines.push_back(h->microdesc_hash_line);
    // The chain holds the last line first, so it is walked backwards: stored as 28 then 25 to 27,
    // it is written as 25 to 27 then 28.
    for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it)
      addf("m %s\n", *it);
  } SMARTLIST_FOREACH_END(vrs);
  out += "directory-footer\n";
  out += "directory-signature ";
  addf("%s %s\n", dirvote_hex(voter->identity_digest).c_str(), dirvote_hex(signing_key_digest).c_str());
  {
    char digest[DIGEST_LEN];
    // The signature covers everything up to and including the space after "directory-signature".
    // The tail taken off is what the last addf wrote: two hex digests of 40 characters, the space
    // between them and the newline, 82 characters in total. Changing that line means changing this
    // sum.
    const size_t signed_len = out.size() - (HEX_DIGEST_LEN * 2 + 2);
    char *sig = nullptr;
    if (crypto_digest(digest, out.data(), signed_len) == 0)
      sig = router_get_dirobj_signature(digest, DIGEST_LEN, private_signing_key);
    if (!sig) {
      log_warn(LD_BUG, "Unable to sign networkstatus vote.");
      return nullptr;
    }
    out += sig;
    zub_free(sig);
  }
  // Parsing our own output catches a malformed vote here, before other authorities would refuse
  // it.
  networkstatus_t *check = networkstatus_parse_vote_from_string(out.c_str(), nullptr, v3_ns->type);
  if (!check) {
    log_err(LD_BUG, "Generated a networkstatus %s we couldn't parse: <<%s>>",
            v3_ns->type == NS_TYPE_VOTE ? "vote" : "opinion", out.c_str());
    return nullptr;
  }
  networkstatus_vote_free(check);
  return zub_strdup(out.c_str());
}
