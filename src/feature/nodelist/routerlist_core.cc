// The router list: which descriptors are accepted, which replace what is
// held, the four maps kept consistent with the two lists, extra-info
// documents matched to their descriptors, and bulk loads from text.

#include <cstring>

#include "app/config/config.h"
#include "feature/client/bridges.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"
#include "feature/stats/rephist.h"

namespace {

// The single list of the process. It is null until router_get_routerlist() first builds it and
// again after routerlist_free_all(), so the lookups below check for null.
routerlist_t *routerlist = nullptr;

// Cached descriptors older than this, named by no consensus and of a relay
// we hold nothing for, are not worth keeping.
constexpr time_t kOldRouterDescMaxAge = 60 * 60 * 24 * 5;

// Handed to the parser as a callback. It reads the global at each call, so the parser gets null
// instead of a stale map once the list has been freed.
digestmap_t *identity_map_for_parser(void) { return routerlist ? routerlist->identity_map : nullptr; }

// An all-zero digest marks a descriptor that names no extra-info document. Such digests must stay
// out of desc_by_eid_map, where unrelated descriptors would otherwise share one key.
bool digest_is_zero(const char *d) { return zub_mem_is_zero(d, DIGEST_LEN); }

// Removes `idx` from `sl` by moving the last element into it, fixing the
// moved element's index.
void remove_with_index_fix(smartlist_t *sl, int idx, bool routers)
{
  smartlist_del(sl, idx);
  // Removing position 1 of five puts the element from position 4 there, and its stored index
  // becomes 1. Removing position 4 leaves a length of 4, so nothing moved and nothing needs
  // fixing.
  if (idx < smartlist_len(sl)) {
    if (routers)
      static_cast<routerinfo_t *>(smartlist_get(sl, idx))->cache_info.routerlist_index = idx;
    else
      static_cast<signed_descriptor_t *>(smartlist_get(sl, idx))->routerlist_index = idx;
  }
}

// Takes the document filed under `eid` out of the map, counts its bytes as dropped from the store
// and frees it. Having none under that digest is normal and does nothing.
void drop_extrainfo_under(routerlist_t *rl, const char *eid)
{
  auto *ei = static_cast<extrainfo_t *>(digestmap_remove(rl->extra_info_map, eid));
  if (ei) {
    rl->extrainfo_store.bytes_dropped += ei->cache_info.signed_descriptor_len;
    extrainfo_free(ei);
  }
}

// Files `ri` among the old descriptors when we serve directory data, it is
// general-purpose and not held already; frees it otherwise.
void routerlist_insert_old(routerlist_t *rl, routerinfo_t *ri)
{
  // The caller gives up `ri` here, and it must not be on a list. Both branches free the
  // routerinfo, so the pointer is dead afterwards even when the descriptor was kept.
  zub_require(ri->cache_info.routerlist_index == -1);
  if (directory_caches_dir_info(get_options()) && ri->purpose == ROUTER_PURPOSE_GENERAL &&
      !digestmap_get(rl->desc_digest_map, ri->cache_info.signed_descriptor_digest)) {
    // Only the signed descriptor part survives. The maps and the list must therefore refer to
    // `sd`, not to the cache_info inside the freed routerinfo.
    signed_descriptor_t *sd = signed_descriptor_from_routerinfo(ri);
    digestmap_set(rl->desc_digest_map, sd->signed_descriptor_digest, sd);
    sd->routerlist_index = smartlist_len(rl->old_routers);
    smartlist_add(rl->old_routers, sd);
    if (!digest_is_zero(sd->extra_info_digest))
      digestmap_set(rl->desc_by_eid_map, sd->extra_info_digest, sd);
  } else {
    routerinfo_free(ri);
  }
}

// Adds a relay that has no live entry and takes ownership of `ri`. A relay already in identity_map
// has to go through routerlist_replace() instead; the checks abort on a duplicate identity, on our
// own descriptor and on one that is already listed.
void routerlist_insert(routerlist_t *rl, routerinfo_t *ri)
{
  zub_require(ri->cache_info.routerlist_index == -1);
  zub_require(ri != nodelist_hooks()->router_get_my_routerinfo());
  zub_require(!digestmap_get(rl->identity_map, ri->cache_info.identity_digest));
  digestmap_set(rl->identity_map, ri->cache_info.identity_digest, ri);
  // Storing the new pointer and fetching the previous one happen in a single step. Since the
  // identity was not live, a previous entry with this digest has to come from old_routers, which
  // the check below confirms.
  auto *sd_old = static_cast<signed_descriptor_t *>(
      digestmap_set(rl->desc_digest_map, ri->cache_info.signed_descriptor_digest, &ri->cache_info));
  if (sd_old) {
    // The same text was held as an old descriptor; the current copy wins.
    zub_require(sd_old->routerlist_index >= 0 &&
                smartlist_get(rl->old_routers, sd_old->routerlist_index) == sd_old);
    remove_with_index_fix(rl->old_routers, sd_old->routerlist_index, false);
    rl->desc_store.bytes_dropped += sd_old->signed_descriptor_len;
    // This must precede the insertion into desc_by_eid_map below. Both copies carry the same text
    // and so the same extra-info digest; removing it afterwards would erase the new descriptor's
    // entry.
    if (!digest_is_zero(sd_old->extra_info_digest))
      digestmap_remove(rl->desc_by_eid_map, sd_old->extra_info_digest);
    signed_descriptor_free(sd_old);
  }
  if (!digest_is_zero(ri->cache_info.extra_info_digest))
    digestmap_set(rl->desc_by_eid_map, ri->cache_info.extra_info_digest, &ri->cache_info);
  // The index is taken before appending, so it equals the position the element is about to get.
  ri->cache_info.routerlist_index = smartlist_len(rl->routers);
  smartlist_add(rl->routers, ri);
  nodelist_set_routerinfo(ri, nullptr);
  router_dir_info_changed();
}

// Puts `ri_new` into the slot of `ri_old` and takes ownership of both. The old one ends up among
// the old descriptors or freed, so callers must not touch it afterwards.
void routerlist_replace(routerlist_t *rl, routerinfo_t *ri_old, routerinfo_t *ri_new)
{
  zub_require(ri_new != nodelist_hooks()->router_get_my_routerinfo());
  zub_require(ri_old != ri_new);
  zub_require(ri_new->cache_info.routerlist_index == -1);
  // The stored index is verified against the list before use, because a stale one would overwrite
  // some other relay's slot.
  const int idx = ri_old->cache_info.routerlist_index;
  zub_require(idx >= 0 && idx < smartlist_len(rl->routers) &&
              smartlist_get(rl->routers, idx) == ri_old);

  routerinfo_t *ri_tmp = nullptr;
  // The node list hands back the routerinfo it held before. It has to be `ri_old`, otherwise the
  // two lists disagree about which descriptor is current.
  nodelist_set_routerinfo(ri_new, &ri_tmp);
  zub_require(ri_tmp == ri_old);
  router_dir_info_changed();

  smartlist_set(rl->routers, idx, ri_new);
  ri_old->cache_info.routerlist_index = -1;
  ri_new->cache_info.routerlist_index = idx;

  // With equal identities the set that follows overwrites the entry in place. Only a different
  // identity would leave the old key behind, pointing at a descriptor about to go away.
  if (!zub_memeq(ri_old->cache_info.identity_digest, ri_new->cache_info.identity_digest,
                 DIGEST_LEN))
    digestmap_remove(rl->identity_map, ri_old->cache_info.identity_digest);
  void *prev = digestmap_set(rl->identity_map, ri_new->cache_info.identity_digest, ri_new);
  zub_require(!prev || prev == ri_old);
  digestmap_set(rl->desc_digest_map, ri_new->cache_info.signed_descriptor_digest,
                &ri_new->cache_info);
  if (!digest_is_zero(ri_new->cache_info.extra_info_digest))
    digestmap_set(rl->desc_by_eid_map, ri_new->cache_info.extra_info_digest,
                  &ri_new->cache_info);

  // Equal descriptor digests mean the map entry was just redirected to `ri_new`. The old copy must
  // then neither be filed again nor have that key removed.
  const bool same_descriptors =
      zub_memeq(ri_old->cache_info.signed_descriptor_digest,
                ri_new->cache_info.signed_descriptor_digest, DIGEST_LEN);
  if (directory_caches_dir_info(get_options()) && ri_old->purpose == ROUTER_PURPOSE_GENERAL &&
      !same_descriptors) {
    // From here `ri_old` is gone, its contents moved to `sd`. The maps still refer to the freed
    // cache_info, so its digest keys have to be pointed at `sd`.
    signed_descriptor_t *sd = signed_descriptor_from_routerinfo(ri_old);
    sd->routerlist_index = smartlist_len(rl->old_routers);
    smartlist_add(rl->old_routers, sd);
    digestmap_set(rl->desc_digest_map, sd->signed_descriptor_digest, sd);
    if (!digest_is_zero(sd->extra_info_digest))
      digestmap_set(rl->desc_by_eid_map, sd->extra_info_digest, sd);
  } else {
    // Nothing keeps the old text, so its entries are taken out before the memory is freed; the
    // digests used as keys live inside `ri_old`.
    if (!same_descriptors)
      digestmap_remove(rl->desc_digest_map, ri_old->cache_info.signed_descriptor_digest);
    if (!zub_memeq(ri_old->cache_info.extra_info_digest, ri_new->cache_info.extra_info_digest,
                   DIGEST_LEN)) {
      drop_extrainfo_under(rl, ri_old->cache_info.extra_info_digest);
      // The new one owns the map entry when the digests agree.
      if (!digest_is_zero(ri_old->cache_info.extra_info_digest))
        digestmap_remove(rl->desc_by_eid_map, ri_old->cache_info.extra_info_digest);
    }
    rl->desc_store.bytes_dropped += ri_old->cache_info.signed_descriptor_len;
    routerinfo_free(ri_old);
  }
}

// Removes `hex` from `list` when present; whether it was.
bool take_from_requested(smartlist_t *list, const char *hex)
{
  if (!smartlist_contains_string(list, hex))
    return false;
  // Taking the entry out means that a later document with the same fingerprint in one load is
  // treated as not requested.
  smartlist_string_remove(list, hex);
  return true;
}

}  // namespace

// For callers that can do without a list: unlike router_get_routerlist(), this one never creates
// it.
routerlist_t *router_get_routerlist_if_exists(void) { return routerlist; }

// Creates the list, its four maps and both store descriptions on first use, so it does not return
// null. Later calls return the same object.
routerlist_t *router_get_routerlist(void)
{
  if (!routerlist) {
    routerlist = zub_new_zero<routerlist_t>();
    routerlist->routers = smartlist_new();
    routerlist->old_routers = smartlist_new();
    routerlist->identity_map = digestmap_new();
    routerlist->desc_digest_map = digestmap_new();
    routerlist->desc_by_eid_map = digestmap_new();
    routerlist->extra_info_map = digestmap_new();
    routerlist->desc_store.fname_base = "cached-descriptors";
    routerlist->desc_store.description = "router descriptors";
    routerlist->desc_store.type = ROUTER_STORE;
    routerlist->extrainfo_store.fname_base = "cached-extrainfo";
    routerlist->extrainfo_store.description = "extra-info documents";
    routerlist->extrainfo_store.type = EXTRAINFO_STORE;
    // Registered once the maps exist, so the parser can look up relays already held by identity.
    router_parse_set_identity_map_fn(identity_map_for_parser);
  }
  return routerlist;
}

// Looks among live descriptors only; a relay known just through old_routers yields null. The list
// keeps ownership, and the pointer goes stale once the entry is replaced or removed.
routerinfo_t *router_get_mutable_by_digest(const char *digest)
{
  zub_require(digest);
  if (!routerlist)
    return nullptr;
  return static_cast<routerinfo_t *>(digestmap_get(routerlist->identity_map, digest));
}

const routerinfo_t *router_get_by_id_digest(const char *digest)
{
  return router_get_mutable_by_digest(digest);
}

// Finds live and old descriptors alike. The result points either into a routerinfo or at a
// separate object from old_routers, so callers must not free it or assume a routerinfo around it.
signed_descriptor_t *router_get_by_descriptor_digest(const char *digest)
{
  zub_require(digest);
  if (!routerlist)
    return nullptr;
  return static_cast<signed_descriptor_t *>(digestmap_get(routerlist->desc_digest_map, digest));
}

// Returns the descriptor that names this extra-info digest, whether or not the document itself is
// held; extrainfo_get_by_descriptor_digest() looks up the document.
signed_descriptor_t *router_get_by_extrainfo_digest(const char *digest)
{
  zub_require(digest);
  if (!routerlist)
    return nullptr;
  return static_cast<signed_descriptor_t *>(digestmap_get(routerlist->desc_by_eid_map, digest));
}

signed_descriptor_t *extrainfo_get_by_descriptor_digest(const char *digest)
{
  zub_require(digest);
  if (!routerlist)
    return nullptr;
  auto *ei = static_cast<extrainfo_t *>(digestmap_get(routerlist->extra_info_map, digest));
  // Exposes the part embedded in the extrainfo, which extra_info_map continues to own.
  return ei ? &ei->cache_info : nullptr;
}

// Moves the contents, along with ownership of the body and the certificate. `dest` must be
// initialised, zeroed memory being enough, because its old pointers are freed first.
void signed_descriptor_move(signed_descriptor_t *dest, signed_descriptor_t *src)
{
  zub_require(dest != src);
  zub_free(dest->signed_descriptor_body);
  zub_cert_free(dest->signing_key_cert);
  std::memcpy(dest, src, sizeof(signed_descriptor_t));
  // After the byte copy both sides hold the same two pointers. Clearing them in `src` keeps a
  // later free of `src` from releasing what `dest` now owns.
  src->signed_descriptor_body = nullptr;
  src->signing_key_cert = nullptr;
  // The copied index described the position of `src`; `dest` is not on a list until its caller
  // puts it there.
  dest->routerlist_index = -1;
}

// Consumes `ri` and returns a standalone descriptor owned by the caller. Fields of the routerinfo
// outside cache_info are lost, so whatever is still needed from them must be read before.
signed_descriptor_t *signed_descriptor_from_routerinfo(routerinfo_t *ri)
{
  zub_require(ri->purpose == ROUTER_PURPOSE_GENERAL);
  auto *sd = zub_new_zero<signed_descriptor_t>();
  signed_descriptor_move(sd, &ri->cache_info);
  routerinfo_free(ri);
  return sd;
}

// Frees the body and certificate along with the object, so it suits only separately allocated
// descriptors, not a cache_info embedded in a routerinfo or an extrainfo.
void signed_descriptor_free_(signed_descriptor_t *sd)
{
  if (!sd)
    return;
  zub_free(sd->signed_descriptor_body);
  zub_cert_free(sd->signing_key_cert);
  zub_free(sd);
}

// Gives the typed free function the void pointer signature that digestmap_free() needs for its
// values.
void extrainfo_free_void(void *e) { extrainfo_free_(static_cast<extrainfo_t *>(e)); }

// Takes a live descriptor off the list and consumes it. With `make_old` a directory cache keeps
// the text of a general-purpose one among the old descriptors; in the other cases it is freed
// together with its extra-info document.
void routerlist_remove(routerlist_t *rl, routerinfo_t *ri, int make_old, time_t now)
{
  rep_hist_note_router_unreachable(ri->cache_info.identity_digest, now);
  const int idx = ri->cache_info.routerlist_index;
  zub_require(idx >= 0 && idx < smartlist_len(rl->routers) && smartlist_get(rl->routers, idx) == ri);
  // The node list drops its reference while `ri` is still intact, since both ways out of this
  // function free it.
  nodelist_remove_routerinfo(ri);
  ri->cache_info.routerlist_index = -1;
  // The last live router moves into the gap, so a loop that removes while walking forward has to
  // look at the same position again, as routerlist_remove_old_routers() does.
  remove_with_index_fix(rl->routers, idx, true);
  void *prev = digestmap_remove(rl->identity_map, ri->cache_info.identity_digest);
  zub_require(prev == ri);
  router_dir_info_changed();

  if (make_old && directory_caches_dir_info(get_options()) &&
      ri->purpose == ROUTER_PURPOSE_GENERAL) {
    signed_descriptor_t *sd = signed_descriptor_from_routerinfo(ri);
    sd->routerlist_index = smartlist_len(rl->old_routers);
    smartlist_add(rl->old_routers, sd);
    // This overwrites the entry that pointed into the routerinfo just freed. The extra-info
    // document stays, because the old descriptor still refers to it.
    digestmap_set(rl->desc_digest_map, sd->signed_descriptor_digest, sd);
    if (!digest_is_zero(sd->extra_info_digest))
      digestmap_set(rl->desc_by_eid_map, sd->extra_info_digest, sd);
    return;
  }
  // The map must still lead to this very object. Another pointer here would mean a second copy of
  // the text had taken over the key.
  prev = digestmap_remove(rl->desc_digest_map, ri->cache_info.signed_descriptor_digest);
  zub_require(prev == &ri->cache_info);
  rl->desc_store.bytes_dropped += ri->cache_info.signed_descriptor_len;
  // The document goes together with the only descriptor entry through which this path would find
  // it, and its bytes are charged to the extra-info store, not to desc_store.
  drop_extrainfo_under(rl, ri->cache_info.extra_info_digest);
  if (!digest_is_zero(ri->cache_info.extra_info_digest))
    digestmap_remove(rl->desc_by_eid_map, ri->cache_info.extra_info_digest);
  routerinfo_free(ri);
}

// Frees an old descriptor and whatever is filed under its digests. A negative `idx` means the
// stored position is used; a caller that knows the position passes it, and either way it is
// verified against the list.
void routerlist_remove_old(routerlist_t *rl, signed_descriptor_t *sd, int idx)
{
  if (idx < 0)
    idx = sd->routerlist_index;
  zub_require(idx >= 0 && idx < smartlist_len(rl->old_routers) &&
              smartlist_get(rl->old_routers, idx) == sd);
  remove_with_index_fix(rl->old_routers, idx, false);
  sd->routerlist_index = -1;
  void *prev = digestmap_remove(rl->desc_digest_map, sd->signed_descriptor_digest);
  zub_require(prev == sd);
  (sd->is_extrainfo ? rl->extrainfo_store : rl->desc_store).bytes_dropped +=
      sd->signed_descriptor_len;
  // The digests are read from `sd`, so these removals have to come before it is freed.
  drop_extrainfo_under(rl, sd->extra_info_digest);
  if (!digest_is_zero(sd->extra_info_digest))
    digestmap_remove(rl->desc_by_eid_map, sd->extra_info_digest);
  signed_descriptor_free(sd);
}

// Decides what becomes of a freshly parsed descriptor, and takes ownership in every case. Only
// after a result that means it was added may the caller go on using `router`; otherwise it may
// already be freed. Each refusal leaves a reason in *msg, which router_load_single_router()
// depends on.
was_router_added_t router_add_to_routerlist(routerinfo_t *router, const char **msg,
                                            int from_cache, int from_fetch)
{
  zub_require(msg);
  const or_options_t *options = get_options();
  const int authdir = authdir_mode_handles_descs(options, router->purpose);
  int authdir_believes_valid = 0;
  networkstatus_t *consensus = networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  routerlist_t *rl = router_get_routerlist();
  // Points into `router`, so it is good only until the descriptor is filed as old or freed.
  const char *id_digest = router->cache_info.identity_digest;
  // The current live entry for the same identity, or null. It decides near the end between
  // replacing and inserting.
  routerinfo_t *old_router = router_get_mutable_by_digest(id_digest);
  bool in_consensus = false;

  // Our own descriptor never enters the list.
  zub_require(router != nodelist_hooks()->router_get_my_routerinfo());

  if (router->cert_expiration_time < approx_time()) {
    routerinfo_free(router);
    *msg = "Some certs on this router are expired.";
    return ROUTER_CERTS_EXPIRED;
  }

  // This digest may be held live or as an old descriptor. A duplicate is dropped early, except
  // that a configured bridge's descriptor goes on to the later checks when no bridge entry is held
  // for that relay.
  if (digestmap_get(rl->desc_digest_map, router->cache_info.signed_descriptor_digest)) {
    if (nodelist_hooks()->routerinfo_is_a_configured_bridge(router) && router->purpose == ROUTER_PURPOSE_BRIDGE &&
        !(old_router && old_router->purpose == ROUTER_PURPOSE_BRIDGE)) {
      log_info(LD_DIR, "Replacing non-bridge descriptor with bridge descriptor for router %s",
               router_describe(router));
    } else {
      log_info(LD_DIR, "Dropping descriptor that we already have for router %s",
               router_describe(router));
      *msg = "Router descriptor was not new.";
      routerinfo_free(router);
      return ROUTER_IS_ALREADY_KNOWN;
    }
  }

  // Files the descriptor among the old ones; a downloaded one is kept in the
  // journal too, so it can still be served after a restart.
  auto file_as_old = [&]() {
    if (!from_cache && directory_caches_dir_info(options))
      signed_desc_append_to_journal(&router->cache_info, &rl->desc_store);
    // The journal entry above is written first because this call may free `router`, and cached
    // text is not written again. Callers of this helper return right after it.
    routerlist_insert_old(rl, router);
  };

  if (authdir) {
    // The third argument is true only for a descriptor that came neither from the cache nor from a
    // fetch, such as one handed in through router_load_single_router().
    if (nodelist_hooks()->authdir_wants_to_reject_router(router, msg, !from_cache && !from_fetch,
                                                         &authdir_believes_valid)) {
      zub_require(*msg);
      routerinfo_free(router);
      return ROUTER_AUTHDIR_REJECTS;
    }
  } else if (from_fetch) {
    // A fetched descriptor must be the exact one the consensus names for this identity, or belong
    // to a configured bridge. With no consensus just the bridge exception is left. A relay that
    // published again since the request fails the digest comparison and its descriptor is filed as
    // old.
    const routerstatus_t *rs =
        consensus ? networkstatus_vote_find_entry(consensus, id_digest) : nullptr;
    if (!(rs && zub_memeq(rs->descriptor_digest, router->cache_info.signed_descriptor_digest,
                          DIGEST_LEN)) &&
        !nodelist_hooks()->routerinfo_is_a_configured_bridge(router)) {
      log_info(LD_DIR, "Received a no-longer-recognized descriptor for router %s",
               router_describe(router));
      *msg = "Router descriptor is not referenced by any network-status.";
      file_as_old();
      return ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS;
    }
  }

  if (consensus) {
    const routerstatus_t *rs = networkstatus_vote_find_entry(consensus, id_digest);
    // True only for an exact digest match; a relay listed with some other descriptor does not
    // count. The flag later lets the consensus' choice win over publication times.
    in_consensus = rs && zub_memeq(rs->descriptor_digest,
                                   router->cache_info.signed_descriptor_digest, DIGEST_LEN);
    // Keeps an unlisted general-purpose descriptor from displacing the one in use, whatever its
    // source. Authorities for this purpose are exempt, as they take descriptors before a consensus
    // lists them.
    if (router->purpose == ROUTER_PURPOSE_GENERAL && !in_consensus && !authdir) {
      *msg = "Skipping router descriptor: not in consensus.";
      file_as_old();
      return ROUTER_NOT_IN_CONSENSUS;
    }
  }

  // The cache can hold bridges from an earlier configuration. Loading them would put relays into
  // the list that the user no longer has configured.
  if (router->purpose == ROUTER_PURPOSE_BRIDGE && from_cache && !authdir_mode_bridge(options) &&
      !nodelist_hooks()->routerinfo_is_a_configured_bridge(router)) {
    log_info(LD_DIR,
             "Dropping bridge descriptor for %s because we have no bridge configured at that "
             "address.",
             safe_str_client(router_describe(router)));
    *msg = "Router descriptor was not a configured bridge.";
    routerinfo_free(router);
    return ROUTER_WAS_NOT_WANTED;
  }

  // Without backing from the consensus a descriptor must be strictly newer than the one held:
  // published at 1000 against 1000 it is filed as old, at 1001 it replaces. One named in the
  // consensus replaces the held one even when it is older.
  if (old_router) {
    // Times compared as values: a descriptor may state any year.
    if (!in_consensus && router->cache_info.published_on <= old_router->cache_info.published_on) {
      log_debug(LD_DIR, "Not-new descriptor for router %s", router_describe(router));
      *msg = "Router descriptor was not new.";
      file_as_old();
      return ROUTER_IS_ALREADY_KNOWN;
    }
    log_debug(LD_DIR, "Replacing entry for router %s", router_describe(router));
    // Frees `old_router` or turns it into an old descriptor, so that pointer is not used past this
    // line.
    routerlist_replace(rl, old_router, router);
    if (!from_cache)
      signed_desc_append_to_journal(&router->cache_info, &rl->desc_store);
    *msg = authdir_believes_valid
               ? "Valid server updated"
               : "Invalid server updated. (This dirserver is marking your server as unapproved.)";
    return ROUTER_ADDED_SUCCESSFULLY;
  }

  // The age limit applies only to cached text that no consensus names. A descriptor just received
  // is not refused for age here.
  if (!in_consensus && from_cache &&
      router->cache_info.published_on < approx_time() - kOldRouterDescMaxAge) {
    *msg = "Router descriptor was really old.";
    routerinfo_free(router);
    return ROUTER_WAS_TOO_OLD;
  }
  // Safe from the duplicate check in routerlist_insert(), because this point is reached only when
  // the identity has no live entry.
  routerlist_insert(rl, router);
  if (!from_cache)
    signed_desc_append_to_journal(&router->cache_info, &rl->desc_store);
  return ROUTER_ADDED_SUCCESSFULLY;
}

// Returns 0 when the extra-info document belongs to descriptor `sd`. It returns -1 when the
// document's publication time is later than the descriptor's, and 1 for other mismatches. Besides
// answering, it may settle a pending signature in `ei` and mark `sd`.
int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *identity_pkey, extrainfo_t *ei,
                                           signed_descriptor_t *sd, const char **msg)
{
  const char *dummy;
  if (!msg)
    msg = &dummy;
  const bool digest_matches =
      zub_memeq(ei->cache_info.signed_descriptor_digest, sd->extra_info_digest, DIGEST_LEN);
  // A descriptor without a SHA-256 digest has zeros there, which counts as a match so that the
  // shorter digest alone decides.
  const bool digest256_matches =
      zub_memeq(ei->digest256, sd->extra_info_digest256, DIGEST256_LEN) ||
      zub_mem_is_zero(sd->extra_info_digest256, DIGEST256_LEN);
  int r = 1;

  // Returns directly instead of going through err, so a signature already known to be bad does not
  // mark the descriptor's extra-info as bogus.
  if (ei->bad_sig) {
    *msg = "Extrainfo signature was bad, or signed with wrong key.";
    return 1;
  }
  if (!zub_memeq(ei->cache_info.identity_digest, sd->identity_digest, DIGEST_LEN)) {
    *msg = "Extrainfo nickname or identity did not match routerinfo";
    goto err;
  }
  if (!zub_cert_opt_eq(sd->signing_key_cert, ei->cache_info.signing_key_cert)) {
    *msg = "Extrainfo signing key cert didn't match routerinfo";
    goto err;
  }
  // The signature waits until now because checking it takes the identity key from the routerinfo.
  // It is verified once: the pending copy is freed whichever way it turns out, and a failure is
  // remembered in bad_sig.
  if (ei->pending_sig) {
    char signed_digest[128];
    const int n = crypto_pk_public_checksig(identity_pkey, signed_digest, sizeof(signed_digest),
                                            ei->pending_sig, ei->pending_sig_len);
    // The recovered data must be exactly one digest long as well as equal; a shorter or longer
    // result fails even if its first bytes agree.
    const bool good = n == DIGEST_LEN && zub_memeq(signed_digest,
                                                    ei->cache_info.signed_descriptor_digest,
                                                    DIGEST_LEN);
    zub_free(ei->pending_sig);
    ei->pending_sig = nullptr;
    ei->pending_sig_len = 0;
    if (!good) {
      ei->bad_sig = 1;
      *msg = "Extrainfo signature bad, or signed with wrong key";
      goto err;
    }
    ei->cache_info.send_unencrypted = sd->send_unencrypted;
  }
  if (ei->cache_info.published_on != sd->published_on) {
    *msg = "Extrainfo published time did not match routerdesc";
    // With a descriptor published at 200, a document from 100 gives 1 and one from 300 gives -1.
    r = ei->cache_info.published_on < sd->published_on ? 1 : -1;
    goto err;
  }
  if (!digest256_matches && !digest_matches) {
    *msg = "Neither digest256 or digest matched digest from routerdesc";
    goto err;
  }
  if (!digest256_matches) {
    *msg = "Extrainfo digest did not match digest256 from routerdesc";
    goto err;
  }
  if (!digest_matches) {
    *msg = "Extrainfo digest did not match value from routerdesc";
    goto err;
  }
  return 0;
err:
  // The descriptor itself named this document by digest, yet the two contradict each other.
  // Fetching again would bring the same bytes, so the mark goes on `sd`.
  if (digest_matches)
    sd->extrainfo_is_bogus = 1;
  return r;
}

// Files an extra-info document under its digest and owns `ei` from the start: it is either stored
// in extra_info_map or freed. The relay must have a live descriptor, and some held descriptor must
// name the document.
was_router_added_t router_add_extrainfo_to_routerlist(extrainfo_t *ei, const char **msg,
                                                      int from_cache, int from_fetch)
{
  (void)from_fetch;
  const char *dummy;
  if (!msg)
    msg = &dummy;
  *msg = nullptr;
  // Trouble with cached documents is logged at a lower level than trouble with those just
  // received.
  const int severity = from_cache ? LOG_INFO : LOG_WARN;
  routerlist_t *rl = router_get_routerlist();
  routerinfo_t *ri = router_get_mutable_by_digest(ei->cache_info.identity_digest);
  if (!ri) {
    extrainfo_free(ei);
    return ROUTER_NOT_IN_CONSENSUS;
  }
  // The document may belong to an old descriptor of the relay, so `sd` need not be the cache_info
  // of `ri`. The live entry supplies the identity key, while `sd` supplies the digests and the
  // publication time.
  auto *sd = static_cast<signed_descriptor_t *>(
      digestmap_get(rl->desc_by_eid_map, ei->cache_info.signed_descriptor_digest));
  if (!sd) {
    static ratelim_t no_sd_ratelim = RATELIM_INIT(1800);
    log_fn_ratelim(&no_sd_ratelim, severity, LD_BUG, "No entry found in extrainfo map.");
    extrainfo_free(ei);
    return ROUTER_BAD_EI;
  }
  if (!zub_memeq(ei->cache_info.signed_descriptor_digest, sd->extra_info_digest, DIGEST_LEN)) {
    static ratelim_t digest_mismatch_ratelim = RATELIM_INIT(1800);
    log_fn_ratelim(&digest_mismatch_ratelim, severity, LD_BUG,
                   "Mismatch in digest in extrainfo map.");
    extrainfo_free(ei);
    return ROUTER_BAD_EI;
  }
  const char *reason = nullptr;
  // Both nonzero results, 1 and -1, lead to rejection here. The reason is a literal string, so it
  // stays valid after `ei` is freed.
  if (routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, sd, &reason)) {
    char ri_id[HEX_DIGEST_LEN + 1], ei_id[HEX_DIGEST_LEN + 1];
    base16_encode(ri_id, sizeof(ri_id), ri->cache_info.identity_digest, DIGEST_LEN);
    base16_encode(ei_id, sizeof(ei_id), ei->cache_info.identity_digest, DIGEST_LEN);
    log_fn(severity, LD_DIR,
           "router info incompatible with extra info (ri id: %s, ei id %s, reason: %s)", ri_id,
           ei_id, reason ? reason : "");
    *msg = reason;
    extrainfo_free(ei);
    return ri->cache_info.extrainfo_is_bogus ? ROUTER_BAD_EI : ROUTER_NOT_IN_CONSENSUS;
  }
  auto *ei_old = static_cast<extrainfo_t *>(
      digestmap_set(rl->extra_info_map, ei->cache_info.signed_descriptor_digest, ei));
  // A document previously held under the same digest is replaced, with its bytes counted as
  // dropped. The pointer comparison guards against freeing the object just stored.
  if (ei_old && ei_old != ei) {
    rl->extrainfo_store.bytes_dropped += ei_old->cache_info.signed_descriptor_len;
    extrainfo_free(ei_old);
  }
  if (!from_cache)
    signed_desc_append_to_journal(&ei->cache_info, &rl->extrainfo_store);
  return ROUTER_ADDED_SUCCESSFULLY;
}

// Announces descriptors that are already in the list; the elements must be live routerinfos. The
// list itself stays with the caller.
void routerlist_descriptors_added(smartlist_t *sl, int from_cache)
{
  zub_require(sl);
  control_event_descriptors_changed(sl);
  SMARTLIST_FOREACH_BEGIN (sl, routerinfo_t *, ri) {
    if (ri->purpose == ROUTER_PURPOSE_BRIDGE)
      nodelist_hooks()->learned_bridge_descriptor(ri, from_cache);
    if (ri->needs_retest_if_added) {
      // Cleared before the test is started, so one request leads to one test.
      ri->needs_retest_if_added = 0;
      nodelist_hooks()->dirserv_single_reachability_test(approx_time(), ri);
    }
  } SMARTLIST_FOREACH_END(ri);
}

// Parses the descriptors between `s` and `eos` and offers each to router_add_to_routerlist();
// returns how many were added. Matched names are taken out of `requested_fingerprints`, which
// holds descriptor digests or identity digests depending on `descriptor_digests`.
int router_load_routers_from_string(const char *s, const char *eos,
                                    saved_location_t saved_location,
                                    smartlist_t *requested_fingerprints, int descriptor_digests,
                                    const char *prepend_annotations)
{
  smartlist_t *routers = smartlist_new();
  smartlist_t *changed = smartlist_new();
  smartlist_t *invalid_digests = smartlist_new();
  const bool from_cache = saved_location != SAVED_NOWHERE;
  int any_changed = 0;

  router_parse_list_from_string(&s, eos, routers, saved_location, 0, from_cache,
                                prepend_annotations, invalid_digests);
  // The whole batch gets its status before the first one is added, as adding may free entries.
  routers_update_status_from_consensus_networkstatus(routers, !from_cache);
  log_info(LD_DIR, "%d elements to add", smartlist_len(routers));

  SMARTLIST_FOREACH_BEGIN (routers, routerinfo_t *, ri) {
    if (requested_fingerprints) {
      char fp[HEX_DIGEST_LEN + 1];
      base16_encode(fp, sizeof(fp),
                    descriptor_digests ? ri->cache_info.signed_descriptor_digest
                                       : ri->cache_info.identity_digest,
                    DIGEST_LEN);
      // A descriptor that was not asked for is dropped before it can reach the list. What remains
      // in the request list afterwards was not matched by this text.
      if (!take_from_requested(requested_fingerprints, fp)) {
        char *requested = smartlist_join_strings(requested_fingerprints, " ", 0, nullptr);
        log_warn(LD_DIR,
                 "We received a router descriptor with a fingerprint (%s) that we never "
                 "requested. (We asked for: %s.) Dropping.",
                 fp, requested);
        zub_free(requested);
        routerinfo_free(ri);
        continue;
      }
    }
    char d[DIGEST_LEN];
    // The digest is copied out because the add call below may free `ri`, while the failure branch
    // still needs it.
    std::memcpy(d, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
    const char *msg = nullptr;
    const was_router_added_t r = router_add_to_routerlist(ri, &msg, from_cache, !from_cache);
    if (WRA_WAS_ADDED(r)) {
      ++any_changed;
      smartlist_add(changed, ri);
      // Each addition is announced at once through a list of one, then cleared. A later descriptor
      // in the same text could replace this one, and a pointer saved for the end would then be
      // stale.
      routerlist_descriptors_added(changed, from_cache);
      smartlist_clear(changed);
    } else if (WRA_NEVER_DOWNLOADABLE(r)) {
      // No status entry may exist for the digest, in which case there is nothing to mark.
      if (download_status_t *dls = router_get_dl_status_by_descriptor_digest(d)) {
        log_info(LD_GENERAL, "Marking router %s as never downloadable", hex_str(d, DIGEST_LEN));
        download_status_mark_impossible(dls);
      }
    }
  } SMARTLIST_FOREACH_END(ri);

  SMARTLIST_FOREACH_BEGIN (invalid_digests, const uint8_t *, bad_digest) {
    char fp[HEX_DIGEST_LEN + 1];
    base16_encode(fp, sizeof(fp), reinterpret_cast<const char *>(bad_digest), DIGEST_LEN);
    // These are descriptor digests, so they can be matched against the request only when it was
    // made by descriptor digest. In that case an unrequested one is ignored, which keeps a reply
    // from blocking downloads nobody asked it about.
    if (requested_fingerprints && descriptor_digests &&
        !take_from_requested(requested_fingerprints, fp))
      continue;
    if (download_status_t *dls =
            router_get_dl_status_by_descriptor_digest(reinterpret_cast<const char *>(bad_digest))) {
      log_info(LD_GENERAL,
               "Marking router with descriptor %s as unparseable, and therefore undownloadable",
               fp);
      download_status_mark_impossible(dls);
    }
  } SMARTLIST_FOREACH_END(bad_digest);
  SMARTLIST_FOREACH(invalid_digests, uint8_t *, b, zub_free(b));
  smartlist_free(invalid_digests);

  // The global may still be null if nothing was parsed, which the check accepts. A positive
  // any_changed implies that adding created the list, so the store access below is sound.
  routerlist_assert_ok(routerlist);
  if (any_changed)
    router_rebuild_store(0, &routerlist->desc_store);
  // Frees the container alone; its elements now belong to the router list or are already freed.
  smartlist_free(routers);
  smartlist_free(changed);
  return any_changed;
}

// The extra-info counterpart of router_load_routers_from_string(). An unrequested document is not
// dropped here: it is stored if a held descriptor names it, and the request list only loses the
// entries that were satisfied.
void router_load_extrainfo_from_string(const char *s, const char *eos,
                                       saved_location_t saved_location,
                                       smartlist_t *requested_fingerprints,
                                       int descriptor_digests)
{
  smartlist_t *extrainfo_list = smartlist_new();
  smartlist_t *invalid_digests = smartlist_new();
  const bool from_cache = saved_location != SAVED_NOWHERE;
  // Called for its side effect: the list must exist because the store is rebuilt below even when
  // nothing was parsed.
  router_get_routerlist();

  router_parse_list_from_string(&s, eos, extrainfo_list, saved_location, 1, 0, nullptr,
                                invalid_digests);
  log_info(LD_DIR, "%d elements to add", smartlist_len(extrainfo_list));

  SMARTLIST_FOREACH_BEGIN (extrainfo_list, extrainfo_t *, ei) {
    char d[DIGEST_LEN], fp[HEX_DIGEST_LEN + 1];
    // Both the digest and the printable form are saved first, since the add call frees a rejected
    // document.
    std::memcpy(d, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    base16_encode(fp, sizeof(fp),
                  descriptor_digests ? ei->cache_info.signed_descriptor_digest
                                     : ei->cache_info.identity_digest,
                  DIGEST_LEN);
    const was_router_added_t r =
        router_add_extrainfo_to_routerlist(ei, nullptr, from_cache, !from_cache);
    if (WRA_WAS_ADDED(r) && requested_fingerprints)
      smartlist_string_remove(requested_fingerprints, fp);
    if (WRA_NEVER_DOWNLOADABLE(r)) {
      // The download status sits on the descriptor that names the document, so without such a
      // descriptor there is nothing to mark.
      if (signed_descriptor_t *sd = router_get_by_extrainfo_digest(d)) {
        log_info(LD_GENERAL,
                 "Marking extrainfo with descriptor %s as unparseable, and therefore "
                 "undownloadable",
                 hex_str(d, DIGEST_LEN));
        download_status_mark_impossible(&sd->ei_dl_status);
      }
    }
  } SMARTLIST_FOREACH_END(ei);

  SMARTLIST_FOREACH_BEGIN (invalid_digests, const uint8_t *, bad_digest) {
    const char *bd = reinterpret_cast<const char *>(bad_digest);
    char fp[HEX_DIGEST_LEN + 1];
    base16_encode(fp, sizeof(fp), bd, DIGEST_LEN);
    if (requested_fingerprints && !take_from_requested(requested_fingerprints, fp))
      continue;
    if (signed_descriptor_t *sd = router_get_by_extrainfo_digest(bd)) {
      log_info(LD_GENERAL,
               "Marking extrainfo with descriptor %s as unparseable, and therefore "
               "undownloadable",
               fp);
      // Stops further attempts at a document that cannot be parsed: the digest fixes its content,
      // so another download would yield the same text.
      download_status_mark_impossible(&sd->ei_dl_status);
    }
  } SMARTLIST_FOREACH_END(bad_digest);
  SMARTLIST_FOREACH(invalid_digests, uint8_t *, b, zub_free(b));
  smartlist_free(invalid_digests);

  routerlist_assert_ok(routerlist);
  router_rebuild_store(0, &routerlist->extrainfo_store);
  smartlist_free(extrainfo_list);
}

// Adds one descriptor supplied as text. Returns -1 if it cannot be parsed, 0 if it was refused and
// 1 if it was added; for the first two *msg holds the reason.
int router_load_single_router(const char *s, uint8_t purpose, int cache, const char **msg)
{
  zub_require(msg);
  *msg = nullptr;
  char annotation_buf[256];
  // The annotations are prepended to the text, which is how the requested purpose reaches the
  // parsed router. The check after parsing relies on this.
  zub_snprintf(annotation_buf, sizeof(annotation_buf), "@source controller\n@purpose %s\n",
               router_purpose_to_string(purpose));
  routerinfo_t *ri =
      router_parse_entry_from_string(s, nullptr, 1, 0, annotation_buf, nullptr);
  if (!ri) {
    log_warn(LD_DIR, "Error parsing router descriptor; dropping.");
    *msg = "Couldn't parse router descriptor.";
    return -1;
  }
  zub_require(ri->purpose == purpose);
  // Comparing with our own identity digest as well as asking router_is_me() keeps a foreign copy
  // of our descriptor from reaching the list.
  const routerinfo_t *me = nodelist_hooks()->router_get_my_routerinfo();
  if (nodelist_hooks()->router_is_me(ri) ||
      (me && zub_memeq(me->cache_info.identity_digest, ri->cache_info.identity_digest, DIGEST_LEN))) {
    log_warn(LD_DIR, "Router's identity key matches mine; dropping.");
    *msg = "Router's identity key matches mine.";
    routerinfo_free(ri);
    return 0;
  }
  // Set before the descriptor is offered to the list, since that call may already write it to the
  // journal.
  if (!cache)
    ri->cache_info.do_not_cache = 1;
  smartlist_t *lst = smartlist_new();
  smartlist_add(lst, ri);
  routers_update_status_from_consensus_networkstatus(lst, 0);
  // Both source flags are 0: the text is neither cached nor fetched, so an authority treats it as
  // a direct submission and the check for fetched descriptors is skipped.
  const was_router_added_t r = router_add_to_routerlist(ri, msg, 0, 0);
  if (!WRA_WAS_ADDED(r)) {
    zub_require(*msg);
    if (r == ROUTER_AUTHDIR_REJECTS)
      log_warn(LD_DIR, "Couldn't add router to list: %s Dropping.", *msg);
    // After a refusal `lst` may hold a dangling pointer; freeing the container does not touch its
    // element.
    smartlist_free(lst);
    return 0;
  }
  routerlist_descriptors_added(lst, 0);
  smartlist_free(lst);
  log_debug(LD_DIR, "Added router to list");
  return 1;
}

// Aborts if lists and maps disagree. Each listed descriptor must be found under its own digests
// and know its position, and each map key must equal the digest stored in its value. It walks
// everything, so its cost grows with the list.
void routerlist_assert_ok(const routerlist_t *rl)
{
  if (!rl)
    return;
  SMARTLIST_FOREACH_BEGIN (rl->routers, const routerinfo_t *, r) {
    zub_require(digestmap_get(rl->identity_map, r->cache_info.identity_digest) == r);
    zub_require(digestmap_get(rl->desc_digest_map, r->cache_info.signed_descriptor_digest) ==
                &r->cache_info);
    zub_require(r->cache_info.routerlist_index == r_sl_idx);
  } SMARTLIST_FOREACH_END(r);
  SMARTLIST_FOREACH_BEGIN (rl->old_routers, const signed_descriptor_t *, sd) {
    auto *r = static_cast<const routerinfo_t *>(digestmap_get(rl->identity_map, sd->identity_digest));
    // An old entry may share its identity with a live router but must not be that router's
    // embedded descriptor, or the same memory would have two owners.
    zub_require(!r || &r->cache_info != sd);
    zub_require(digestmap_get(rl->desc_digest_map, sd->signed_descriptor_digest) == sd);
    zub_require(sd->routerlist_index == sd_sl_idx);
  } SMARTLIST_FOREACH_END(sd);
  DIGESTMAP_FOREACH (rl->identity_map, d, const routerinfo_t *, r) {
    zub_require(zub_memeq(r->cache_info.identity_digest, d, DIGEST_LEN));
  } MAP_FOREACH_END;
  DIGESTMAP_FOREACH (rl->desc_digest_map, d, const signed_descriptor_t *, sd) {
    zub_require(zub_memeq(sd->signed_descriptor_digest, d, DIGEST_LEN));
  } MAP_FOREACH_END;
  DIGESTMAP_FOREACH (rl->desc_by_eid_map, d, const signed_descriptor_t *, sd) {
    zub_require(!digest_is_zero(d));
    zub_require(sd);
    zub_require(zub_memeq(sd->extra_info_digest, d, DIGEST_LEN));
  } MAP_FOREACH_END;
  DIGESTMAP_FOREACH (rl->extra_info_map, d, const extrainfo_t *, ei) {
    zub_require(zub_memeq(ei->cache_info.signed_descriptor_digest, d, DIGEST_LEN));
    auto *sd = static_cast<const signed_descriptor_t *>(
        digestmap_get(rl->desc_by_eid_map, ei->cache_info.signed_descriptor_digest));
    // A document with no descriptor naming it any more is tolerated; where one exists, its digest
    // has to agree.
    zub_require(!sd || zub_memeq(sd->extra_info_digest, d, DIGEST_LEN));
  } MAP_FOREACH_END;
}

void routerlist_reset_warnings(void) { networkstatus_reset_warnings(); }

void dump_routerlist_mem_usage(int severity)
{
  if (!routerlist)
    return;
  // The sums cover the stored descriptor text only, not the structures around it, and are 64 bits
  // wide so that many descriptors cannot overflow an int.
  uint64_t livedescs = 0, olddescs = 0;
  SMARTLIST_FOREACH(routerlist->routers, routerinfo_t *, r,
                    livedescs += r->cache_info.signed_descriptor_len);
  SMARTLIST_FOREACH(routerlist->old_routers, signed_descriptor_t *, sd,
                    olddescs += sd->signed_descriptor_len);
  log_fn(severity, LD_DIR, "In %d live descriptors: %lu bytes.  In %d old descriptors: %lu bytes.",
         smartlist_len(routerlist->routers), static_cast<unsigned long>(livedescs),
         smartlist_len(routerlist->old_routers), static_cast<unsigned long>(olddescs));
}

void routerlist_free_(routerlist_t *rl)
{
  if (!rl)
    return;
  // These three maps merely point at objects that the two lists own, so no free function is
  // passed. Freeing the values here would release them twice.
  digestmap_free(rl->identity_map, nullptr);
  digestmap_free(rl->desc_digest_map, nullptr);
  digestmap_free(rl->desc_by_eid_map, nullptr);
  // This map is the sole owner of its documents, so it frees its values too.
  digestmap_free(rl->extra_info_map, extrainfo_free_void);
  SMARTLIST_FOREACH_BEGIN (rl->routers, routerinfo_t *, r) {
    // The node list must let go of each router before its memory is released.
    nodelist_remove_routerinfo(r);
    routerinfo_free(r);
  } SMARTLIST_FOREACH_END(r);
  SMARTLIST_FOREACH(rl->old_routers, signed_descriptor_t *, sd, signed_descriptor_free(sd));
  smartlist_free(rl->routers);
  smartlist_free(rl->old_routers);
  if (zub_munmap_file(rl->desc_store.mmap) < 0)
    log_warn(LD_FS, "Failed to munmap routerlist->desc_store.mmap");
  if (zub_munmap_file(rl->extrainfo_store.mmap) < 0)
    log_warn(LD_FS, "Failed to munmap routerlist->extrainfo_store.mmap");
  zub_free(rl);
  router_dir_info_changed();
}

void routerlist_free_all(void)
{
  // The global is cleared before teardown starts, so code reached from there that looks for the
  // list finds null and not a half-freed object.
  routerlist_t *rl = routerlist;
  routerlist = nullptr;
  routerlist_free(rl);
  dirlist_free_all();
  authcert_free_all();
}
