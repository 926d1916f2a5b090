// Deciding whether an arrived consensus replaces the current one, parking
// those that wait for authority certificates, and the cache files.

#include <cerrno>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop.h"
#include "core/or/protover.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirinfo_status.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

// Takes the text of a consensus, decides whether it replaces the current one of its flavour, and
// moves it through one of three ends: installed, parked until certificates arrive, or dropped.
// networkstatus_set_current_consensus is the centre; the startup reload feeds it from the cache
// files, and networkstatus_note_certs_arrived feeds it parked text again. This array holds one
// parked consensus per flavour, and a parked document also has an unverified file on disk, so a
// restart can pick it up. On install, the order is compare with the old consensus, copy its state,
// free it, set the global, then tell the other subsystems.
consensus_waiting_for_certs_t consensus_waiting_for_certs[N_CONSENSUS_FLAVORS];

// A cached consensus this long expired is no use even as a bootstrap hint.
static constexpr time_t OLD_CACHE_LIMIT = 5 * 24 * 60 * 60;

// The same test decides at install time whether a consensus of a flavour not in use is kept, so a
// client drops such a document before its signatures are checked.
int we_want_to_fetch_flavor(const or_options_t *options, int flavor)
{
  // Directory caches serve every flavour; clients fetch the one they use.
  return flavor == usable_consensus_flavor() || dir_server_mode(options);
}

// The ns flavour leaves its name out, giving "cached-consensus" or "unverified-consensus"; a
// flavour named "microdesc" gives "cached-microdesc-consensus". Readers, writers and the rename
// all build their paths here, so they agree. The caller frees the result.
static char *cache_fname(int flav, const char *flavname, bool unverified)
{
  const char *prefix = unverified ? "unverified" : "cached";
  char *name = nullptr;
  if (flav == FLAV_NS)
    zub_asprintf(&name, "%s-consensus", prefix);
  else
    zub_asprintf(&name, "%s-%s-consensus", prefix, flavname);
  char *path = get_cachedir_fname(name);
  zub_free(name);
  return path;
}

static void unlink_unverified(int flav, const char *flavname)
{
  // A missing file is normal here, since not every parked consensus came with one, so the status
  // test keeps that case out of the log. A failed unlink is logged and otherwise ignored.
  char *fname = cache_fname(flav, flavname, true);
  if (file_status(fname) == FN_FILE && zub_unlink(fname) != 0)
    log_warn(LD_FS, "Failed to unlink %s: %s", fname, strerror(errno));
  zub_free(fname);
}

char *networkstatus_read_cached_consensus_impl(int flav, const char *flavname, int unverified)
{
  char *fname = cache_fname(flav, flavname, unverified);
  // A missing file is not logged, because a first start has none. The caller owns the text and has
  // to handle null.
  char *body = read_file_to_str(fname, RFTS_QUIET_MISSING, nullptr);
  zub_free(fname);
  return body;
}

char *networkstatus_read_cached_consensus(const char *flavorname)
{
  // The name is checked before it becomes part of a path, so an unknown flavour gives null without
  // touching the disk. Only the verified copy is read here.
  const int flav = networkstatus_parse_flavor_name(flavorname);
  if (flav < 0)
    return nullptr;
  return networkstatus_read_cached_consensus_impl(flav, flavorname, 0);
}

// Returns 1 after asking the event loop to stop, when a required protocol is missing, and 0
// otherwise. Missing recommended protocols only produce a warning. A list that is null in the
// consensus is treated as making no demands.
int handle_missing_protocol_warning_impl(const networkstatus_t *c, int is_client)
{
  const char *func = is_client ? "client" : "relay";
  const char *required = is_client ? c->required_client_protocols : c->required_relay_protocols;
  const char *recommended =
      is_client ? c->recommended_client_protocols : c->recommended_relay_protocols;
  char *missing = nullptr;
  if (required && !protover_all_supported(required, &missing)) {
    log_err(LD_GENERAL,
            "At least one protocol listed as required in the consensus is not supported by "
            "this version of Zub. You should upgrade. This version of Zub will not work as a "
            "%s on the Zub network. The missing protocols are: %s",
            func, missing ? missing : "");
    zub_free(missing);
    // This requests an exit and then returns, so callers must still act on the 1; the installer
    // leaves by its cleanup path and does not install the document.
    zub_shutdown_event_loop_and_exit(1);
    return 1;
  }
  zub_free(missing);
  missing = nullptr;
  if (recommended && !protover_all_supported(recommended, &missing))
    log_warn(LD_GENERAL,
             "At least one protocol listed as recommended in the consensus is not supported by "
             "this version of Zub. You should upgrade. This version of Zub will eventually stop "
             "working as a %s on the Zub network. The missing protocols are: %s",
             func, missing ? missing : "");
  zub_free(missing);
  return 0;
}

int handle_missing_protocol_warning(const networkstatus_t *c, const or_options_t *options)
{
  // A relay is checked against the relay lists first, and against the client lists as well if it
  // has a client port open. A process that is not a relay is checked as a client even with no port
  // set, so at least one set of lists applies.
  const bool is_server = server_mode(options);
  if (is_server && handle_missing_protocol_warning_impl(c, 0))
    return 1;
  if (options_any_client_port_set(options) || !is_server)
    return handle_missing_protocol_warning_impl(c, 1);
  return 0;
}

// Carries over what was learned locally about each relay, which the document itself does not
// contain. It must run before the old consensus is freed.
void networkstatus_copy_old_consensus_info(networkstatus_t *new_c, const networkstatus_t *old_c)
{
  if (old_c == new_c || !old_c || !old_c->routerstatus_list ||
      !smartlist_len(old_c->routerstatus_list))
    return;
  int i = 0, j = 0;
  const int n_old = smartlist_len(old_c->routerstatus_list);
  const int n_new = smartlist_len(new_c->routerstatus_list);
  // Merge walk over two lists that must both be sorted by identity digest. With old A, C and new
  // B, C: A is less than B, so the old side steps; C is greater than B, so the new side steps;
  // then C meets C and the state is copied.
  while (i < n_old && j < n_new) {
    auto *rs_old = static_cast<routerstatus_t *>(smartlist_get(old_c->routerstatus_list, i));
    auto *rs_new = static_cast<routerstatus_t *>(smartlist_get(new_c->routerstatus_list, j));
    const int cmp = memcmp(rs_old->identity_digest, rs_new->identity_digest, DIGEST_LEN);
    if (cmp < 0) {
      ++i;
    } else if (cmp > 0) {
      ++j;
    } else {
      rs_new->last_dir_503_at = rs_old->last_dir_503_at;
      // The download state belongs to one descriptor, so it is kept only if the whole 32-byte
      // digest is the same. A relay with a new descriptor starts with fresh state, while the 503
      // time above belongs to the relay and is kept in either case.
      if (!memcmp(rs_old->descriptor_digest, rs_new->descriptor_digest, DIGEST256_LEN))
        rs_new->dl_status = rs_old->dl_status;
      ++i;
      ++j;
    }
  }
}

int routerstatus_has_visibly_changed(const routerstatus_t *a, const routerstatus_t *b)
{
  return strcmp(a->nickname, b->nickname) ||
         memcmp(a->descriptor_digest, b->descriptor_digest, DIGEST_LEN) ||
         a->addr != b->addr || a->or_port != b->or_port || a->dir_port != b->dir_port ||
         a->is_authority != b->is_authority || a->is_exit != b->is_exit ||
         a->is_stable != b->is_stable || a->is_fast != b->is_fast ||
         a->is_flagged_running != b->is_flagged_running || a->is_named != b->is_named ||
         a->is_unnamed != b->is_unnamed || a->is_valid != b->is_valid ||
         a->is_possible_guard != b->is_possible_guard || a->is_bad_exit != b->is_bad_exit ||
         a->is_hs_dir != b->is_hs_dir;
}

// Tells listening controllers which entries are new or visibly changed;
// every entry when there was no consensus before.
static void notify_networkstatus_changed(const networkstatus_t *old_c, networkstatus_t *new_c)
{
  // The comparison walks both lists, so it is skipped when no controller listens for this event.
  if (!networkstatus_hooks()->control_event_is_interesting(EVENT_NS))
    return;
  smartlist_t *changed = smartlist_new();
  const int n_new = new_c->routerstatus_list ? smartlist_len(new_c->routerstatus_list) : 0;
  const int n_old =
      old_c && old_c->routerstatus_list ? smartlist_len(old_c->routerstatus_list) : 0;
  int i = 0;
  for (int j = 0; j < n_new; ++j) {
    auto *rs_new = static_cast<routerstatus_t *>(smartlist_get(new_c->routerstatus_list, j));
    const routerstatus_t *rs_old = nullptr;
    // The old index i is kept between turns of the outer loop, which makes this a single pass over
    // two identity-sorted lists. With old A, C and new A, B, C, the search for B stops at C
    // without consuming it, so B is reported as new and C is still there to be matched next.
    while (i < n_old) {
      auto *cand = static_cast<routerstatus_t *>(smartlist_get(old_c->routerstatus_list, i));
      const int cmp = memcmp(cand->identity_digest, rs_new->identity_digest, DIGEST_LEN);
      if (cmp > 0)
        break;
      ++i;
      if (cmp == 0) {
        rs_old = cand;
        break;
      }
    }
    if (!rs_old || routerstatus_has_visibly_changed(rs_old, rs_new))
      smartlist_add(changed, rs_new);
  }
  networkstatus_hooks()->control_event_networkstatus_changed(changed);
  // This releases just the list; the entries in it belong to the new consensus.
  smartlist_free(changed);
}

static void warn_early_consensus(const networkstatus_t *c, const char *flavor, time_t now)
{
  // A consensus may be handed out dist_seconds before it becomes valid, and a minute of clock
  // error is tolerated on top. With valid_after at 12:00:00 and dist_seconds at 300, the limit is
  // 11:54:00: at that second nothing is said, and at 11:53:59 the clock is reported as 361 seconds
  // behind.
  const time_t early = c->valid_after - c->dist_seconds - 60;
  if (now >= early)
    return;
  char tbuf[ISO_TIME_LEN + 1], dbuf[64];
  const long delta = long(c->valid_after - now);
  format_iso_time(tbuf, c->valid_after);
  format_time_interval(dbuf, sizeof dbuf, delta);
  log_warn(LD_GENERAL,
           "Our clock is %s behind the time published in the consensus network status document "
           "(%s UTC).  Zub needs an accurate clock to work correctly. Please check your time "
           "and date settings!",
           dbuf, tbuf);
  char *received = nullptr;
  zub_asprintf(&received, "%s flavor consensus", flavor);
  // The skew is passed with its sign turned, so a clock that is behind is given as a negative
  // number.
  clock_skew_warning(nullptr, -delta, 1, LD_GENERAL, received, "CONSENSUS");
  zub_free(received);
}

// Returns 0 if the consensus was installed or parked, -2 if the flavour is unknown, the text does
// not parse or a fresh document has bad signatures, and -1 for the other refusals, such as a
// duplicate. The caller keeps ownership of the text. The flags say whether it came from disk,
// whether it is a retry of a waiting document, and whether certificate fetches must be held back.
int networkstatus_set_current_consensus(const char *consensus, const char *flavor,
                                        unsigned flags, const char *source_dir)
{
  const or_options_t *options = get_options();
  const time_t now = approx_time();
  const bool from_cache = flags & CONSENSUS_FROM_CACHE;
  const bool was_waiting = flags & CONSENSUS_WAS_WAITING_FOR_CERTS;
  const bool no_cert_fetch = flags & CONSENSUS_NO_CERT_FETCH;

  int flav = networkstatus_parse_flavor_name(flavor);
  if (flav < 0) {
    log_warn(LD_BUG, "Unrecognized consensus flavor %s", flavor);
    return -2;
  }
  networkstatus_t *c = networkstatus_parse_vote_from_string(consensus, nullptr,
                                                            NS_TYPE_CONSENSUS);
  if (!c) {
    log_warn(LD_DIR, "Unable to parse networkstatus consensus");
    return -2;
  }
  // The flavour stated in the document wins over the one the caller named. Number and name change
  // together, because the number picks the parking slot and the global while the name goes into
  // the file names.
  if (int(c->flavor) != flav) {
    flav = c->flavor;
    flavor = networkstatus_get_flavor_name(c->flavor);
  }
  int result = -1;
  consensus_waiting_for_certs_t *waiting = &consensus_waiting_for_certs[flav];
  networkstatus_t *current = networkstatus_get_latest_consensus_by_flavor(c->flavor);
  const bool usable = flav == usable_consensus_flavor();
  // Declared without a value ahead of the first goto. C++ rejects a jump to a label past an
  // initialised variable of the same scope, so later locals with initialisers sit in inner blocks.
  int r;
  if (!usable && !we_want_to_fetch_flavor(options, flav))
    goto done;
  // Text marked as waiting skips this age test. For the others, a copy whose validity ended on the
  // 1st at noon is still taken at noon on the 6th and dropped a second later.
  if (from_cache && !was_waiting && now > c->valid_until + OLD_CACHE_LIMIT) {
    log_info(LD_DIR, "Loaded an expired consensus. Discarding.");
    goto done;
  }
  if (current) {
    if (!memcmp(&c->digests, &current->digests, sizeof c->digests)) {
      log_info(LD_DIR, "Got a %s consensus we already have", flavor);
      goto done;
    }
    // Only a strictly later valid_after may replace the current document, so an older one
    // delivered late cannot roll the state back. Both tests come before the signature check to
    // spare its cost.
    if (current->valid_after && c->valid_after <= current->valid_after) {
      log_info(LD_DIR, "Got a %s consensus at least as old as the one we have", flavor);
      goto done;
    }
  }
  // A result of -1 means certificates are lacking and leads to parking; anything lower means the
  // signatures were judged bad; 0 or more is accepted.
  r = networkstatus_check_consensus_signature(c, 1);
  if (r == -1) {
    if (!was_waiting)
      log_info(LD_DIR, "Not enough certificates to check networkstatus consensus");
    // The parked record owns its own copy, so a retry that passes the old
    // parked text never frees what its caller still holds.
    char *copy = zub_strdup(consensus);
    networkstatus_vote_free(waiting->consensus);
    if (waiting->body != consensus)
      zub_free(waiting->body);
    waiting->consensus = c;
    waiting->body = copy;
    waiting->set_at = now;
    waiting->dl_failed = 0;
    // Ownership has moved to the slot, so c is cleared to keep the cleanup at the end from freeing
    // the parked document.
    c = nullptr;
    // Saving the text lets the next start load it as a waiting consensus. A document that was
    // itself read from the cache is already on disk.
    if (!from_cache) {
      char *fname = cache_fname(flav, flavor, true);
      write_str_to_file(fname, consensus, 0);
      zub_free(fname);
    }
    if (!no_cert_fetch)
      authority_certs_fetch_missing(waiting->consensus, now, source_dir);
    result = 0;
    goto done;
  } else if (r < -1) {
    // A fresh document with bad signatures is reported to the caller as -2. A waiting one gives
    // -1, and if it was read from disk its file is deleted so that it is not tried again at each
    // start.
    if (!was_waiting) {
      log_warn(LD_DIR, "Not enough good signatures on networkstatus consensus");
      result = -2;
    } else if (from_cache) {
      unlink_unverified(flav, flavor);
    }
    goto done;
  }
  // The write near the end is skipped for text from the cache, so this rename is what turns an
  // unverified file into the cached one.
  if (was_waiting && from_cache) {
    log_info(LD_DIR, "Unverified consensus signatures verified.");
    char *from = cache_fname(flav, flavor, true), *to = cache_fname(flav, flavor, false);
    replace_file(from, to);
    zub_free(from);
    zub_free(to);
  } else if (!from_cache && usable) {
    control_event_client_status(LOG_NOTICE, "CONSENSUS_ARRIVED");
  }
  // Only a consensus that would be installed can stop the process: an
  // expired or badly signed cached copy must not block every start.
  if (handle_missing_protocol_warning(c, options))
    goto done;
  // A result of 0 is good enough to install but still triggers a certificate fetch; a higher one
  // does not.
  if (!no_cert_fetch && r == 0)
    authority_certs_fetch_missing(c, now, source_dir);
  if (usable) {
    networkstatus_hooks()->control_event_newconsensus(c);
    // This needs both documents alive, so it comes before the old one is freed below.
    notify_networkstatus_changed(current, c);
    networkstatus_hooks()->dos_consensus_has_changed(c);
    networkstatus_hooks()->relay_consensus_has_changed(c);
  }

  // The local state is copied before the free. After the free the global still holds the old
  // address until the assignment that follows, so nothing that reads the current consensus may be
  // put in between.
  if (current) {
    networkstatus_copy_old_consensus_info(c, current);
    networkstatus_vote_free(current);
  }
  if (flav == FLAV_NS)
    current_ns_consensus = c;
  else
    current_md_consensus = c;
  // A parked document that is no newer than the installed one has lost its purpose. Equality
  // matters: on a successful retry the parked document is the one just installed, with the same
  // valid_after. A newer one stays parked, and its file stays too.
  if (waiting->consensus && waiting->consensus->valid_after <= c->valid_after) {
    networkstatus_vote_free(waiting->consensus);
    // If the caller passed the slot's own body, that text is still read further down, so it is not
    // freed here.
    if (waiting->body != consensus)
      zub_free(waiting->body);
    waiting->body = nullptr;
    waiting->set_at = 0;
    waiting->dl_failed = 0;
    unlink_unverified(flav, flavor);
  }
  // These run after the global has been switched, so a subsystem that looks up the current
  // consensus during its update finds the new one.
  if (usable) {
    networkstatus_hooks()->scheduler_notify_networkstatus_changed();
    networkstatus_hooks()->voting_schedule_recalculate_timing(options, now);
    networkstatus_hooks()->reschedule_dirvote(options);
    networkstatus_hooks()->nodelist_set_consensus(c);
    networkstatus_hooks()->update_consensus_networkstatus_fetch_time(now);
    networkstatus_hooks()->cmux_ewma_set_options(options, c);
    networkstatus_hooks()->connection_or_update_token_buckets(get_connection_array(), options);
    networkstatus_hooks()->circuit_build_times_new_consensus_params(
        networkstatus_hooks()->get_circuit_build_times_mutable(), c);
    networkstatus_hooks()->channelpadding_new_consensus_params(c);
  }
  // A live consensus ends the retries; one that is not live counts as a
  // failed fetch, unless it only came from the cache.
  if (c->valid_after <= now && c->valid_until >= now)
    download_status_reset(&consensus_dl_status[flav]);
  else if (!from_cache)
    download_status_increment_failure(&consensus_dl_status[flav], 0, nullptr,
                                      dir_server_mode(options), now);
  // The parser leaves this digest to us: a directory server serves diffs
  // from it, a client offers it as the base of the next diff.
  if (router_get_networkstatus_v3_sha3_as_signed(c->digest_sha3_as_signed, consensus) < 0)
    log_warn(LD_BUG, "couldn't compute digests");
  // Comes after the digest computation because the cached directory object is handed that digest.
  if (we_want_to_fetch_flavor(options, flav) && dir_server_mode(options)) {
    networkstatus_hooks()->dirserv_set_cached_consensus_networkstatus(
        consensus, flavor, &c->digests, c->digest_sha3_as_signed, c->valid_after);
    networkstatus_hooks()->consdiffmgr_add_consensus(consensus, c);
  }
  if (!from_cache) {
    char *fname = cache_fname(flav, flavor, false);
    write_str_to_file(fname, consensus, 0);
    zub_free(fname);
  }
  warn_early_consensus(c, flavor, now);
  networkstatus_hooks()->microdesc_reset_outdated_dirservers_list();
  // Whether there is enough to build circuits is asked again of the new one.
  networkstatus_hooks()->router_dir_info_changed();
  // The global owns the document from here on; clearing c means the cleanup below frees only
  // candidates that were refused.
  c = nullptr;
  result = 0;
done:
  networkstatus_vote_free(c);
  return result;
}

void networkstatus_note_certs_arrived(const char *source_dir)
{
  for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i) {
    consensus_waiting_for_certs_t *waiting = &consensus_waiting_for_certs[i];
    if (!waiting->consensus)
      continue;
    // This first check goes through each slot cheaply and leaves it untouched while certificates
    // are still lacking or the signatures are bad. Only a document that would pass goes through
    // the whole install again.
    if (networkstatus_check_consensus_signature(waiting->consensus, 0) < 0)
      continue;
    // Take the text out of the record first: the retry may free the parked
    // consensus or park a fresh copy, and this one owner frees it once.
    char *body = waiting->body;
    waiting->body = nullptr;
    networkstatus_set_current_consensus(body, networkstatus_get_flavor_name(consensus_flavor_t(i)),
                                        CONSENSUS_WAS_WAITING_FOR_CERTS, source_dir);
    // There are three outcomes. If the slot still holds a consensus but no body, the retry was
    // refused and the text goes back. If the slot was emptied, or holds a fresh copy, the old text
    // is freed here.
    if (!waiting->body && waiting->consensus)
      waiting->body = body;  // still parked: the record keeps its text
    else if (waiting->body != body)
      zub_free(body);
  }
}

// Loads both files of each flavour at startup. Fetches are held back during the loads and started
// once afterwards, when it is known which documents are installed or parked.
int router_reload_consensus_networkstatus(void)
{
  const unsigned flags = CONSENSUS_FROM_CACHE | CONSENSUS_NO_CERT_FETCH;
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    const char *flavor = networkstatus_get_flavor_name(consensus_flavor_t(flav));
    char *s = networkstatus_read_cached_consensus_impl(flav, flavor, 0);
    if (s) {
      // Only -2 earns a warning; -1 covers ordinary refusals such as a copy that is too old or of
      // a flavour not in use.
      if (networkstatus_set_current_consensus(s, flavor, flags, nullptr) < -1)
        log_warn(LD_FS, "Couldn't load consensus %s networkstatus from cache", flavor);
      zub_free(s);
    }
    // The unverified file comes second, so it has to be newer than the verified one just installed
    // to replace it.
    s = networkstatus_read_cached_consensus_impl(flav, flavor, 1);
    if (s) {
      if (networkstatus_set_current_consensus(s, flavor,
                                              flags | CONSENSUS_WAS_WAITING_FOR_CERTS, nullptr))
        log_info(LD_FS, "Couldn't load unverified consensus %s networkstatus from cache",
                 flavor);
      zub_free(s);
    }
  }
  const time_t now = time(nullptr);
  update_certificate_downloads(now);
  routers_update_all_from_networkstatus(now, 3);
  update_microdescs_from_networkstatus(now);
  return 0;
}

// Returns 1 while a new consensus fetch should hold off because a parked one may still become
// usable. With set_at at 1000, the wait ends at 2200, or earlier once the parked document expires.
// An empty slot gives 0.
int check_consensus_waiting_for_certs(int flavor, time_t now, download_status_t *dls)
{
  zub_require(flavor >= 0 && flavor < N_CONSENSUS_FLAVORS);
  consensus_waiting_for_certs_t *waiting = &consensus_waiting_for_certs[flavor];
  if (!waiting->consensus)
    return 0;
  // Certificates get twenty minutes to arrive while the consensus is valid.
  if (waiting->set_at + 1200 > now && waiting->consensus->valid_until > now)
    return 1;
  if (!waiting->dl_failed) {
    if (waiting->set_at + 60 > now)
      download_status_increment_failure(dls, 0, nullptr, dir_server_mode(get_options()), now);
    waiting->dl_failed = 1;
  }
  return 0;
}

// Parked documents need certificates to be accepted, and installed ones may still lack some, so
// both kinds are asked about.
void update_certificate_downloads(time_t now)
{
  for (auto &w : consensus_waiting_for_certs)
    if (w.consensus)
      authority_certs_fetch_missing(w.consensus, now, nullptr);
  if (current_ns_consensus)
    authority_certs_fetch_missing(current_ns_consensus, now, nullptr);
  if (current_md_consensus)
    authority_certs_fetch_missing(current_md_consensus, now, nullptr);
}

int consensus_is_waiting_for_certs(void)
{
  // Only the flavour in use counts; a directory cache may have another flavour parked while this
  // gives 0.
  return consensus_waiting_for_certs[usable_consensus_flavor()].consensus != nullptr;
}

void networkstatus_dump_bridge_status_to_file(time_t now)
{
  // Listing the bridges refreshes whether each counts as running, which the
  // thresholds are computed from.
  char *status = networkstatus_getinfo_by_purpose("bridge", now);
  nodelist_hooks()->dirserv_compute_bridge_flag_thresholds();
  char *thresholds = nodelist_hooks()->dirserv_get_flag_thresholds_line();
  char published[ISO_TIME_LEN + 1];
  format_iso_time(published, now);
  // The 16 spare bytes hold the 12 of "fingerprint " with its space, the newline and the final
  // zero, 14 in all.
  char fingerprint_line[FINGERPRINT_LEN + 16] = "";
  char fingerprint[FINGERPRINT_LEN + 1];
  const routerinfo_t *me = nodelist_hooks()->router_get_my_routerinfo();
  // Without a descriptor or key the line stays empty, and the rest of the file is still written.
  if (me && me->identity_pkey && crypto_pk_get_fingerprint(me->identity_pkey, fingerprint, 0) == 0)
    snprintf(fingerprint_line, sizeof fingerprint_line, "fingerprint %s\n", fingerprint);
  else
    log_warn(LD_BUG, "Error computing fingerprint for bridge status.");
  char *text = nullptr;
  zub_asprintf(&text, "published %s\nflag-thresholds %s\n%s%s", published,
               thresholds ? thresholds : "", fingerprint_line, status ? status : "");
  char *fname = get_datadir_fname("networkstatus-bridges");
  write_str_to_file(fname, text, 0);
  zub_free(fname);
  zub_free(text);
  zub_free(thresholds);
  zub_free(status);
}

void networkstatus_free_all(void)
{
  networkstatus_vote_free(current_ns_consensus);
  networkstatus_vote_free(current_md_consensus);
  // Each slot's body pointer and counters are reset after the free, so the array reads as empty if
  // it is looked at again.
  for (auto &w : consensus_waiting_for_certs) {
    networkstatus_vote_free(w.consensus);
    zub_free(w.body);
    w.body = nullptr;
    w.set_at = 0;
    w.dl_failed = 0;
  }
}
