// The voting round: our vote, the votes and detached signatures of the
// others, the pending consensuses and their publication, and the round's
// documents served to other authorities.

#include "feature/dirauth/dirvote.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/dirauth/shared_random.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerlist_download.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "lib/compress/compress.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/string/util_string.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Every outgoing request here and the authority count go through this table, so a replaced entry
// redirects them without touching the round's logic.
dirvote_hooks_t the_hooks;

// The round's state; main thread only.
smartlist_t *pending_vote_list = nullptr;
// Votes of the round before, kept so that "current" requests can still be answered.
// dirvote_clear_votes fills this by moving entries over from the pending list.
smartlist_t *previous_vote_list = nullptr;
// Indexed by flavour number. In each slot body and consensus describe the same document and are
// set, replaced and cleared together, so either both are null or neither is.
pending_consensus_t pending_consensuses[N_CONSENSUS_FLAVORS];
// Detached signatures of the pending consensuses as one text, the form that is uploaded and
// served. It must be set before signatures can be merged, and it is rebuilt after each merge that
// adds some.
char *pending_consensus_signatures = nullptr;
// Owned copies of signature documents that arrived before our own consensus existed. They are
// merged and freed when the consensus is computed, or dropped when the round is cleared.
smartlist_t *pending_consensus_signature_list = nullptr;

// The stored form the directory server sends: the text and its deflated
// copy, shared by reference (the server's own constructor sits above us).
cached_dir_t *vote_body_new(const char *s, size_t len, time_t published)
{
  // The body starts with one reference, which belongs to the pending_vote_t that holds it.
  auto *d = zub_new_zero<cached_dir_t>();
  d->dir = zub_strndup(s, len);
  d->dir_len = len;
  d->published = published;
  d->refcnt = 1;
  // A failed compression is only logged. The entry is still returned, because the plain text in
  // dir is complete without the deflated copy.
  if (zub_compress(&d->dir_compressed, &d->dir_compressed_len, d->dir, d->dir_len,
                   ZLIB_METHOD) < 0)
    log_warn(LD_BUG, "Error compressing a vote");
  return d;
}

// Drops one reference and frees the texts with the last one. A body that is still being sent while
// its vote is replaced or aged out therefore stays valid for the sender.
void vote_body_decref(cached_dir_t *d)
{
  if (!d || --d->refcnt > 0)
    return;
  zub_free(d->dir);
  zub_free(d->dir_compressed);
  zub_free(d);
}

// Gives up this entry's share of the body but frees the parsed vote outright, so nothing may keep
// a pointer into pv->vote past this call.
void pending_vote_free(pending_vote_t *pv)
{
  if (!pv)
    return;
  vote_body_decref(pv->vote_body);
  networkstatus_vote_free(pv->vote);
  zub_free(pv);
}

// A vote, unlike a consensus, carries exactly one voter. Callers use the result without a null
// check, so calling this on a consensus stops at the requirement instead of reading a wrong entry.
networkstatus_voter_info_t *get_voter(const networkstatus_t *vote)
{
  zub_require(vote->voters && smartlist_len(vote->voters) == 1);
  return static_cast<networkstatus_voter_info_t *>(smartlist_get(vote->voters, 0));
}

// A V3 authority configured with that v3 identity.
bool is_v3_authority_id(const char *id)
{
  // Being in the trusted list is not enough: a directory server configured for other roles lacks
  // the V3_DIRINFO bit and is refused.
  dir_server_t *ds = trusteddirserver_get_by_v3_auth_digest(id);
  return ds && (ds->type & V3_DIRINFO);
}

void post_to_authorities(uint8_t purpose, const char *body, size_t len)
{
  the_hooks.directory_post_to_dirservers(purpose, ROUTER_PURPOSE_GENERAL, V3_DIRINFO, body, len,
                                         0);
}

// Frees the strings but keeps the empty list for the next round. The list itself goes in
// dirvote_free_all.
void free_queued_signatures()
{
  if (!pending_consensus_signature_list)
    return;
  SMARTLIST_FOREACH(pending_consensus_signature_list, char *, s, zub_free(s));
  smartlist_clear(pending_consensus_signature_list);
}

// ---- The steps of a round ----

void dirvote_perform_vote()
{
  crypto_pk_t *key = get_my_v3_authority_signing_key();
  authority_cert_t *cert = get_my_v3_authority_cert();
  if (!key || !cert) {
    log_warn(LD_NET, "Didn't find key/certificate to generate v3 vote");
    return;
  }
  // The certificate is checked against the approximate clock before any work is done, so an
  // expired one yields no vote at all for this round.
  if (cert->expires < approx_time()) {
    log_warn(LD_NET, "Can't generate v3 vote with expired certificate");
    return;
  }
  networkstatus_t *ns = dirserv_generate_networkstatus_vote_obj(key, cert);
  if (!ns)
    return;
  // From here on only the signed text matters. The vote object is dropped, and the text is parsed
  // again by dirvote_add_vote, so our own vote passes the same checks as one received from another
  // authority.
  char *text = format_networkstatus_vote(key, ns);
  networkstatus_vote_free(ns);
  if (!text)
    return;
  const char *msg = "";
  int status = 0;
  pending_vote_t *pv = dirvote_add_vote(text, &msg, &status);
  zub_free(text);
  if (!pv) {
    log_warn(LD_DIR, "Couldn't store my own vote! (I told myself, '%s'.)", msg);
    return;
  }
  // Sent from the stored body, since text is already freed. Nothing is posted unless the vote was
  // accepted into our own list first, so what others receive is what we will count.
  post_to_authorities(DIR_PURPOSE_UPLOAD_VOTE, pv->vote_body->dir, pv->vote_body->dir_len);
  log_notice(LD_DIR, "Vote posted.");
}

void dirvote_fetch_missing_votes()
{
  smartlist_t *missing = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (router_get_trusted_dir_servers_mutable(), dir_server_t *, ds) {
    if (!(ds->type & V3_DIRINFO))
      continue;
    // Looks among this round's votes only. A vote from the previous round by the same authority
    // does not count as having it.
    if (!dirvote_get_vote(ds->v3_identity_digest, DGV_BY_ID | DGV_INCLUDE_PENDING))
      smartlist_add_strdup(missing, dirvote_hex(ds->v3_identity_digest).c_str());
  } SMARTLIST_FOREACH_END(ds);
  if (smartlist_len(missing)) {
    // The same hex identities are joined twice: with spaces for the log line, and with "+" as the
    // resource name of the request.
    char *spaced = smartlist_join_strings(missing, " ", 0, nullptr);
    char *resource = smartlist_join_strings(missing, "+", 0, nullptr);
    log_notice(LD_DIR, "We're missing votes from %d authorities (%s). Asking every other "
                       "authority for a copy.",
               smartlist_len(missing), spaced);
    the_hooks.directory_get_from_all_authorities(DIR_PURPOSE_FETCH_STATUS_VOTE, 0, resource);
    zub_free(spaced);
    zub_free(resource);
  }
  SMARTLIST_FOREACH(missing, char *, s, zub_free(s));
  smartlist_free(missing);
}

void write_votes_to_disk()
{
  if (!pending_vote_list)
    return;
  // The votes are written back to back in list order, replacing what the file held. Lengths are
  // passed explicitly, and a round with no vote list leaves the old file alone.
  std::string all;
  SMARTLIST_FOREACH(pending_vote_list, pending_vote_t *, v,
                    all.append(v->vote_body->dir, v->vote_body->dir_len));
  char *fname = get_datadir_fname("v3-status-votes");
  if (write_bytes_to_file(fname, all.data(), all.size(), 0) == 0)
    log_debug(LD_DIR, "Wrote votes to disk (%s)!", fname);
  zub_free(fname);
}

}  // namespace

// Works in local variables and moves the result into the round's state only once at least one
// flavour and its signatures exist, so a failure leaves the earlier pending consensuses in place.
// Returns 0 on success and -1 otherwise; both ways pass through the cleanup at out.
int dirvote_compute_consensuses()
{
  const int n_voters = dirvote_get_n_v3_authorities();
  if (!pending_vote_list)
    pending_vote_list = smartlist_new();
  // Only votes of authorities still configured count: a reload may have
  // dropped one whose vote we hold.
  smartlist_t *votes = smartlist_new();
  // The new list borrows the parsed votes from pending_vote_list. Only the list is freed at the
  // end, never its elements.
  SMARTLIST_FOREACH_BEGIN (pending_vote_list, pending_vote_t *, v) {
    networkstatus_voter_info_t *voter = get_voter(v->vote);
    if (!is_v3_authority_id(voter->identity_digest)) {
      log_warn(LD_DIR, "Leaving out the vote of %s: it is no longer a configured authority.",
               dirvote_hex(voter->identity_digest).c_str());
      continue;
    }
    smartlist_add(votes, v->vote);
  } SMARTLIST_FOREACH_END(v);
  int ret = -1;
  pending_consensus_t pending[N_CONSENSUS_FLAVORS] = {};
  char *signatures = nullptr;
  int n_generated = 0;
  // More than half of the configured authorities must have voted, whether or not they are
  // reachable. With 9 authorities, 9 / 2 is 4, so 4 votes fail and 5 pass; with 8 the limit is
  // also 4, so 5 are needed there too.
  if (smartlist_len(votes) <= n_voters / 2) {
    log_warn(LD_DIR, "We don't have enough votes to generate a consensus: %d of %d",
             smartlist_len(votes), n_voters / 2 + 1);
    goto out;
  }
  {
    // One vote that lists Running among its known flags is enough. This asks whether the flag was
    // voted on, not whether some relay received it.
    bool running_voted = false;
    SMARTLIST_FOREACH(votes, networkstatus_t *, v, {
      if (v->known_flags && smartlist_contains_string(v->known_flags, "Running"))
        running_voted = true;
    });
    if (!running_voted) {
      log_warn(LD_DIR, "Nobody has voted on the Running flag. Generating and publishing a "
                       "consensus without Running nodes would make many clients stop working. "
                       "Not generating a consensus!");
      goto out;
    }
  }
  {
    authority_cert_t *cert = get_my_v3_authority_cert();
    crypto_pk_t *key = get_my_v3_authority_signing_key();
    if (!cert || !key) {
      log_warn(LD_DIR, "Can't generate consensus without a certificate.");
      goto out;
    }
    // Declared outside the flavour loop because legacy_id_digest points into it and is used for
    // each flavour.
    char legacy_dbuf[DIGEST_LEN];
    const char *legacy_id_digest = nullptr;
    crypto_pk_t *legacy_sign = nullptr;
    if (get_options()->V3AuthUseLegacyKey) {
      authority_cert_t *legacy = get_my_v3_legacy_cert();
      legacy_sign = get_my_v3_legacy_signing_key();
      if (legacy && crypto_pk_get_digest(legacy->identity_key, legacy_dbuf) == 0) {
        legacy_id_digest = legacy_dbuf;
      } else {
        log_warn(LD_BUG, "Unable to compute digest of legacy v3 identity key");
        // The legacy identity and the legacy signing key go together: without a usable digest the
        // key is dropped as well, and the consensus is made with the current key alone.
        legacy_sign = nullptr;
      }
    }
    for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
      const char *flavor_name = networkstatus_get_flavor_name(consensus_flavor_t(flav));
      char *body = networkstatus_compute_consensus(votes, n_voters, cert->identity_key, key,
                                                   legacy_id_digest, legacy_sign,
                                                   consensus_flavor_t(flav));
      if (!body) {
        log_warn(LD_DIR, "Couldn't generate a %s consensus at all!", flavor_name);
        // A flavour that fails leaves its slot null and does not stop the others. The later steps
        // skip null slots.
        continue;
      }
      // The generated text is read back with the same parser used for received documents. This
      // proves that it can be parsed and yields the object to which the others' signatures are
      // added.
      networkstatus_t *consensus =
          networkstatus_parse_vote_from_string(body, nullptr, NS_TYPE_CONSENSUS);
      if (!consensus) {
        log_warn(LD_DIR, "Couldn't parse %s consensus we generated!", flavor_name);
        zub_free(body);
        continue;
      }
      // Marks our own signature good.
      (void)networkstatus_check_consensus_signature(consensus, -1);
      pending[flav].body = body;
      pending[flav].consensus = consensus;
      ++n_generated;
    }
  }
  if (!n_generated) {
    log_warn(LD_DIR, "Couldn't generate any consensus flavors at all.");
    goto out;
  }
  signatures = get_detached_signatures_from_pending_consensuses(pending, N_CONSENSUS_FLAVORS);
  if (!signatures) {
    log_warn(LD_DIR, "Couldn't extract signatures.");
    goto out;
  }
  // Frees what a former computation left, which must happen before the memcpy overwrites the
  // pointers.
  dirvote_clear_pending_consensuses();
  memcpy(pending_consensuses, pending, sizeof pending);
  // Ownership has moved to pending_consensuses. Without this reset the cleanup loop at out would
  // free the documents just installed; signatures is set to null below for the same reason.
  memset(pending, 0, sizeof pending);
  zub_free(pending_consensus_signatures);
  pending_consensus_signatures = signatures;
  signatures = nullptr;
  // Queued signatures can be merged only now, because the merge requires both the installed
  // consensuses and pending_consensus_signatures.
  if (pending_consensus_signature_list) {
    int n_sigs = 0;
    SMARTLIST_FOREACH_BEGIN (pending_consensus_signature_list, char *, sig) {
      const char *msg = nullptr;
      const int r = dirvote_add_signatures_to_all_pending_consensuses(sig, "pending", &msg);
      // A queued document that cannot be merged is logged and dropped. It does not make the
      // computation fail.
      if (r >= 0)
        n_sigs += r;
      else
        log_warn(LD_DIR, "Could not add queued signature to new consensus: %s", msg);
      zub_free(sig);
    } SMARTLIST_FOREACH_END(sig);
    if (n_sigs)
      log_notice(LD_DIR, "Added %d pending signatures while building consensus.", n_sigs);
    // The strings were freed inside the loop, so the list must be emptied at once or it would hold
    // dangling pointers.
    smartlist_clear(pending_consensus_signature_list);
  }
  log_notice(LD_DIR, "Consensus computed; uploading signature(s)");
  // Posted after the queue was merged, and read from the shared state because a merge may have
  // replaced the text.
  post_to_authorities(DIR_PURPOSE_UPLOAD_SIGNATURES, pending_consensus_signatures,
                      strlen(pending_consensus_signatures));
  log_notice(LD_DIR, "Signature(s) posted.");
  ret = 0;
// After success pending and signatures are empty and these calls have nothing to free. After a
// failure they release whatever had been built so far.
out:
  smartlist_free(votes);
  zub_free(signatures);
  for (auto &p : pending) {
    zub_free(p.body);
    networkstatus_vote_free(p.consensus);
  }
  return ret;
}

namespace {

void dirvote_fetch_missing_signatures()
{
  // One request is sent however many flavours lack signatures, since a detached signature document
  // can cover several flavours.
  bool need = false;
  for (auto &p : pending_consensuses)
    if (p.consensus && networkstatus_check_consensus_signature(p.consensus, -1) != 1)
      need = true;
  if (need)
    the_hooks.directory_get_from_all_authorities(DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, 0,
                                                 nullptr);
}

void dirvote_publish_consensus()
{
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    const char *name = networkstatus_get_flavor_name(consensus_flavor_t(flav));
    pending_consensus_t &p = pending_consensuses[flav];
    // Each flavour is published or skipped on its own. A consensus whose signatures do not suffice
    // at this moment is not retried, as dirvote_act clears the pending ones right afterwards.
    if (!p.body || !p.consensus ||
        networkstatus_check_consensus_signature(p.consensus, 1) < 0) {
      log_warn(LD_DIR, "Not enough info to publish pending %s consensus", name);
      continue;
    }
    if (networkstatus_set_current_consensus(p.body, name, 0, nullptr))
      log_warn(LD_DIR, "Error publishing %s consensus", name);
    else
      log_notice(LD_DIR, "Published %s consensus", name);
  }
}

}  // namespace

dirvote_hooks_t *dirvote_hooks(void)
{
  return &the_hooks;
}

void dirvote_hooks_reset(void)
{
  the_hooks = dirvote_hooks_t{};
}

int dirvote_get_n_v3_authorities(void)
{
  // Uses the hook if one is set and the real count otherwise. Both the majority in
  // dirvote_compute_consensuses and the limit on queued signatures depend on this number.
  return the_hooks.get_n_authorities.get_or(get_n_authorities)(V3_DIRINFO);
}

int dirvote_testing_network(void)
{
  return get_options()->TestingZubNetwork;
}

// Returns the hex identities joined by ", " for log messages. The caller owns the string and must
// free it.
char *list_v3_auth_ids(void)
{
  smartlist_t *ids = smartlist_new();
  SMARTLIST_FOREACH(router_get_trusted_dir_servers_mutable(), dir_server_t *, ds, {
    if ((ds->type & V3_DIRINFO) && !safe_mem_is_zero(ds->v3_identity_digest, DIGEST_LEN))
      smartlist_add_strdup(ids, dirvote_hex(ds->v3_identity_digest).c_str());
  });
  char *out = smartlist_join_strings(ids, ", ", 0, nullptr);
  SMARTLIST_FOREACH(ids, char *, s, zub_free(s));
  smartlist_free(ids);
  return out;
}

// ---- Shared-random data of votes ----

void dirvote_clear_commits(networkstatus_t *ns)
{
  if (!ns->sr_info.commits)
    return;
  SMARTLIST_FOREACH(ns->sr_info.commits, sr_commit_t *, c, sr_commit_free(c));
  smartlist_free(ns->sr_info.commits);
}

void dirvote_parse_sr_commits(networkstatus_t *ns, smartlist_t *tokens)
{
  // Without the flag token the voter takes no part: commits stays null, and commit lines in the
  // vote are ignored.
  if (!find_opt_by_keyword(tokens, K_SR_FLAG))
    return;
  ns->sr_info.participate = 1;
  zub_require(ns->type == NS_TYPE_VOTE);
  // Created even if no commit follows, so a participant without commits has an empty list, while a
  // voter that does not participate has none.
  ns->sr_info.commits = smartlist_new();
  const networkstatus_voter_info_t *voter =
      ns->voters && smartlist_len(ns->voters) ? get_voter(ns) : nullptr;
  SMARTLIST_FOREACH_BEGIN (tokens, directory_token_t *, tok) {
    if (tok->tp != K_COMMIT)
      continue;
    // Borrows the argument strings from the token, so only the list is freed after parsing.
    smartlist_t *args = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i)
      smartlist_add(args, tok->args[i]);
    sr_commit_t *commit = sr_parse_commit(args);
    smartlist_free(args);
    if (!commit) {
      std::string text;
      for (int i = 0; i < tok->n_args; ++i)
        text += (i ? " " : "") + std::string(tok->args[i]);
      log_warn(LD_DIR, "SR: Unable to parse commit %s from vote of voter %s.",
               escaped(text.c_str()), voter ? dirvote_hex(voter->identity_digest).c_str() : "");
      // A malformed commit is skipped by itself. The rest of the vote, including its other
      // commits, is still used.
      continue;
    }
    smartlist_add(ns->sr_info.commits, commit);
  } SMARTLIST_FOREACH_END(tok);
}

// ---- The driver ----

time_t dirvote_act(const or_options_t *options, time_t now)
{
  // TIME_MAX tells the caller that there is nothing to wait for.
  if (!authdir_mode_v3(options))
    return TIME_MAX;
  // A schedule without a start time would make every step look overdue, so nothing is run and the
  // caller is asked back in a second.
  if (zub_bug_if(voting_schedule.voting_starts == 0))
    return now + 1;
  // The timing is computed afresh before any of its fields is compared with now.
  if (voting_schedule.created_on_demand) {
    char *keys = list_v3_auth_ids();
    authority_cert_t *c = get_my_v3_authority_cert();
    const std::string mine = c ? dirvote_hex(c->cache_info.identity_digest) : std::string("<none>");
    log_notice(LD_DIR, "Scheduling voting.  Known authority IDs are %s. Mine is %s.", keys,
               mine.c_str());
    zub_free(keys);
    voting_schedule_recalculate_timing(options, now);
  }
// Opens a block that runs when the step is not done and its time has come; ENDIF closes both
// braces. A step that is not yet due returns its time, which ends the call. With steps at 100, 160
// and 220, none done and now at 170, the first two run in one call and 220 is returned.
#define IF_TIME_FOR_NEXT_ACTION(when_field, done_field)  \
  if (!voting_schedule.done_field) {                     \
    if (voting_schedule.when_field > now)                \
      return voting_schedule.when_field;                 \
    {
#define ENDIF \
  }           \
  }
  IF_TIME_FOR_NEXT_ACTION(voting_starts, have_voted)
    log_notice(LD_DIR, "Time to vote.");
    // The flag is set whatever the outcome, so a failed vote is not attempted again in this round.
    // The later steps treat their results the same way.
    dirvote_perform_vote();
    voting_schedule.have_voted = 1;
  ENDIF
  IF_TIME_FOR_NEXT_ACTION(fetch_missing_votes, have_fetched_missing_votes)
    log_notice(LD_DIR, "Time to fetch any votes that we're missing.");
    dirvote_fetch_missing_votes();
    voting_schedule.have_fetched_missing_votes = 1;
  ENDIF
  IF_TIME_FOR_NEXT_ACTION(voting_ends, have_built_consensus)
    log_notice(LD_DIR, "Time to compute a consensus.");
    // Written before the computation, so the votes are on disk even if no consensus comes out of
    // them.
    write_votes_to_disk();
    (void)dirvote_compute_consensuses();
    voting_schedule.have_built_consensus = 1;
  ENDIF
  IF_TIME_FOR_NEXT_ACTION(fetch_missing_signatures, have_fetched_missing_signatures)
    log_notice(LD_DIR, "Time to fetch any signatures that we're missing.");
    dirvote_fetch_missing_signatures();
    voting_schedule.have_fetched_missing_signatures = 1;
  ENDIF
  if (zub_bug_if(voting_schedule.have_published_consensus))
    return now + 1;
  IF_TIME_FOR_NEXT_ACTION(interval_starts, have_published_consensus)
    log_notice(LD_DIR, "Time to publish the consensus and discard old votes");
    // Must come before dirvote_clear_votes, which frees the pending consensuses being published.
    dirvote_publish_consensus();
    dirvote_clear_votes(0);
    voting_schedule.have_published_consensus = 1;
    // Takes whatever consensus is now the latest, so after a failed publication this can be an
    // earlier one, or none, in which case the call is skipped.
    if (networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_NS))
      sr_act_post_consensus(ns);
    voting_schedule_recalculate_timing(options, now);
    // The timing was just recalculated, so this is the start of the next round. The block always
    // returns, which is why the code after it cannot be reached.
    return voting_schedule.voting_starts;
  ENDIF
#undef IF_TIME_FOR_NEXT_ACTION
#undef ENDIF
  zub_unreachable();
  return now + 1;
}

// ---- Vote intake ----

pending_vote_t *dirvote_add_vote(const char *vote_body, const char **msg_out, int *status_out)
{
  zub_require(vote_body && msg_out && status_out);
  if (!pending_vote_list)
    pending_vote_list = smartlist_new();
  *status_out = 0;
  *msg_out = nullptr;
  pending_vote_t *pending_vote = nullptr;
  bool any_failed = false;
  const char *end_of_vote = nullptr;
  while (true) {
    networkstatus_t *vote =
        networkstatus_parse_vote_from_string(vote_body, &end_of_vote, NS_TYPE_VOTE);
    // With no end reported, the whole rest counts as consumed, and the loop finds no further vote
    // after it.
    if (!end_of_vote)
      end_of_vote = vote_body + strlen(vote_body);
    bool replaced = false;
    const char *err = nullptr;
    // Runs once; break is the way out. Each path settles who owns vote: an error frees it below, a
    // duplicate frees it on the spot, and a stored vote belongs to the pending list.
    do {
      if (!vote) {
        log_warn(LD_DIR, "Couldn't parse vote: length was %d", int(strlen(vote_body)));
        err = "Unable to parse vote";
        break;
      }
      networkstatus_voter_info_t *vi = get_voter(vote);
      bool any_good = false;
      SMARTLIST_FOREACH(vi->sigs, document_signature_t *, s, any_good |= s->good_signature);
      zub_require(any_good);
      if (!is_v3_authority_id(vi->identity_digest)) {
        char *keys = list_v3_auth_ids();
        log_warn(LD_DIR,
                 "Got a vote from an authority (nickname %s, address %s) with authority key "
                 "ID %s. This key ID is not recognized.  Known v3 key IDs are: %s",
                 vi->nickname, vi->address, dirvote_hex(vi->identity_digest).c_str(), keys);
        zub_free(keys);
        err = "Vote not from a recognized v3 authority";
        break;
      }
      zub_require(vote->cert);
      // The voter's certificate is kept for later signature checks. This happens before the time
      // checks, so a vote refused for its times still leaves its certificate behind.
      if (!authority_cert_get_by_digests(vote->cert->cache_info.identity_digest,
                                         vote->cert->signing_key_digest)) {
        (void)trusted_dirs_load_certs_from_string(vote->cert->cache_info.signed_descriptor_body,
                                                  CERT_SOURCE_VOTE, 1, nullptr);
        if (!authority_cert_get_by_digests(vote->cert->cache_info.identity_digest,
                                           vote->cert->signing_key_digest))
          log_warn(LD_BUG, "We added a cert, but still couldn't find it.");
      }
      {
        // Votes can be combined only if they describe the same interval, so the time must match
        // exactly, not just roughly.
        const time_t expected = voting_schedule_get_next_valid_after_time();
        if (vote->valid_after != expected) {
          log_warn(LD_DIR, "Rejecting vote from %s with valid-after time of %s; we were "
                           "expecting %s",
                   vi->address, dirvote_iso_time(vote->valid_after).c_str(), dirvote_iso_time(expected).c_str());
          err = "Bad valid-after time";
          break;
        }
      }
      // The computation needs a freshness interval before the end of
      // validity; the parser checks less.
      if (vote->valid_until < vote->fresh_until + (dirvote_testing_network() ? 10 : 300)) {
        log_warn(LD_DIR, "Rejecting vote from %s: its valid-until time %s is too close to its "
                         "fresh-until time %s",
                 vi->address, dirvote_iso_time(vote->valid_until).c_str(), dirvote_iso_time(vote->fresh_until).c_str());
        err = "Bad valid-until time";
        break;
      }
      update_consensus_router_descriptor_downloads(approx_time(), 1, vote);
      pending_vote_t *old = nullptr;
      // At most one pending vote per authority is kept, so that none counts twice towards the
      // majority. The search therefore goes by identity, not by document digest.
      SMARTLIST_FOREACH(pending_vote_list, pending_vote_t *, v, {
        if (zub_memeq(get_voter(v->vote)->identity_digest, vi->identity_digest, DIGEST_LEN))
          old = v;
      });
      if (old) {
        if (zub_memeq(get_voter(old->vote)->vote_digest, vi->vote_digest, DIGEST_LEN)) {
          log_info(LD_DIR, "Discarding a vote we already have (from %s).", vi->address);
          if (*status_out < 200)
            *status_out = 200;
          networkstatus_vote_free(vote);
          break;
        }
        // Only a strictly later publication time replaces the stored vote. A different vote with
        // the same time is refused like an older one.
        if (old->vote->published < vote->published) {
          log_notice(LD_DIR, "Replacing an older pending vote from this directory (%s)",
                     vi->address);
          // The entry is updated in place, so it keeps its position in the list. The old text goes
          // through the reference count because it may still be in use elsewhere.
          vote_body_decref(old->vote_body);
          networkstatus_vote_free(old->vote);
          old->vote_body =
              vote_body_new(vote_body, size_t(end_of_vote - vote_body), vote->published);
          old->vote = vote;
          pending_vote = old;
          replaced = true;
          break;
        }
        err = "Already have a newer pending vote";
        break;
      }
      if (vote->sr_info.commits)
        sr_handle_received_commits(vote->sr_info.commits, vote->cert->identity_key);
      auto *pv = zub_new_zero<pending_vote_t>();
      pv->vote_body = vote_body_new(vote_body, size_t(end_of_vote - vote_body), vote->published);
      pv->vote = vote;
      smartlist_add(pending_vote_list, pv);
      pending_vote = pv;
    } while (0);
    if (err) {
      *msg_out = err;
      // The status is only ever raised: once one vote of the body has failed, a good vote after it
      // does not turn 400 back into 200.
      if (*status_out < 400)
        *status_out = 400;
      any_failed = true;
      networkstatus_vote_free(vote);
    }
    const char *next = end_of_vote;
    if (replaced && strcmpstart(next, "network-status-version")) {
      if (*status_out < 200)
        *status_out = 200;
      if (!*msg_out)
        *msg_out = "OK";
      return pending_vote;
    }
    // strcmpstart gives 0 on a match, so this asks whether another vote begins where the last one
    // ended. Anything else after a vote ends the loop.
    if (!strcmpstart(next, replaced ? "network-status-version" : "network-status-version ")) {
      vote_body = next;
      continue;
    }
    break;
  }
  if (*status_out < 200)
    *status_out = 200;
  if (!*msg_out)
    *msg_out = any_failed || pending_vote ? "ok" : "Duplicate discarded";
  return any_failed ? nullptr : pending_vote;
}

// ---- Signature intake ----

int dirvote_add_signatures_to_all_pending_consensuses(const char *detached_signatures_body,
                                                      const char *source, const char **msg_out)
{
  zub_require(detached_signatures_body && msg_out);
  // Holds once dirvote_compute_consensuses has installed its results. Callers with signatures that
  // come earlier have to queue them, as dirvote_add_signatures does.
  zub_require(pending_consensus_signatures);
  ns_detached_signatures_t *sigs =
      networkstatus_parse_detached_signatures(detached_signatures_body, nullptr);
  if (!sigs) {
    *msg_out = "Couldn't parse detached signatures.";
    return 0;
  }
  int n_added = 0, errors = 0;
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    pending_consensus_t &pc = pending_consensuses[flav];
    // A flavour that could not be computed has nothing to add signatures to and does not count as
    // an error.
    if (!pc.consensus)
      continue;
    const int severity = flav == FLAV_NS ? LOG_NOTICE : LOG_INFO;
    const char *flavor = networkstatus_get_flavor_name(consensus_flavor_t(flav));
    auto *list = static_cast<smartlist_t *>(strmap_get(sigs->signatures, flavor));
    log_info(LD_DIR, "Have %d signatures for adding to %s consensus.",
             list ? smartlist_len(list) : 0, flavor);
    const char *msg = nullptr;
    const int r = networkstatus_add_detached_signatures(pc.consensus, sigs, source, severity, &msg);
    if (r < 0) {
      log_fn(get_protocol_warning_severity_level(), LD_DIR, "Unable to add signatures to consensus: %s",
             msg ? msg : "Unrecognized error while adding detached signatures.");
      *msg_out = msg ? msg : "Unrecognized error while adding detached signatures.";
      ++errors;
      continue;
    }
    log_info(LD_DIR, "Added %d signatures to consensus.", r);
    if (r == 0) {
      *msg_out = "Signatures ignored";
      continue;
    }
    // The object now has the new signatures but the text does not. The signature part is formatted
    // anew and put into the text, which is then parsed again so that body and consensus match once
    // more.
    char *new_sigs = networkstatus_format_signatures(pc.consensus, 0);
    char *new_body = new_sigs ? dirvote_replace_signatures(pc.body, new_sigs) : nullptr;
    zub_free(new_sigs);
    networkstatus_t *reparsed =
        new_body ? networkstatus_parse_vote_from_string(new_body, nullptr, NS_TYPE_CONSENSUS)
                 : nullptr;
    if (!reparsed) {
      // Keep the text we had; this flavour failed.
      log_warn(LD_BUG, "The %s consensus with the added signatures does not parse; keeping it "
                       "as it was.",
               flavor);
      zub_free(new_body);
      *msg_out = "Signatures could not be merged";
      ++errors;
      continue;
    }
    (void)networkstatus_check_consensus_signature(reparsed, -1);
    // The old pair is released only after the new text has parsed, so the slot never loses its
    // document to a failed merge.
    zub_free(pc.body);
    networkstatus_vote_free(pc.consensus);
    pc.body = new_body;
    pc.consensus = reparsed;
    n_added += r;
    *msg_out = "Signatures added";
  }
  ns_detached_signatures_free(sigs);
  // An error is reported only if nothing was added. One flavour failing while another gained 2
  // signatures returns 2.
  if (errors && !n_added)
    return -1;
  // The served text has to follow the consensuses, or other authorities would fetch a set without
  // the signatures just added. If rebuilding fails, the former text stays.
  if (n_added && pending_consensuses[FLAV_NS].consensus) {
    char *rebuilt =
        get_detached_signatures_from_pending_consensuses(pending_consensuses, N_CONSENSUS_FLAVORS);
    if (rebuilt) {
      zub_free(pending_consensus_signatures);
      pending_consensus_signatures = rebuilt;
    }
  }
  return n_added;
}

int dirvote_add_signatures(const char *detached_signatures_body, const char *source,
                           const char **msg_out)
{
  // The presence of the FLAV_NS consensus decides between merging now and queuing.
  if (pending_consensuses[FLAV_NS].consensus) {
    log_notice(LD_DIR, "Got a signature from %s. Adding it to the pending consensus.", source);
    return dirvote_add_signatures_to_all_pending_consensuses(detached_signatures_body, source,
                                                             msg_out);
  }
  log_notice(LD_DIR, "Got a signature from %s. Queuing it for the next consensus.", source);
  if (!pending_consensus_signature_list)
    pending_consensus_signature_list = smartlist_new();
  // A flood of uploads before our consensus exists must not grow without
  // bound: every authority sends one per flavour set.
  if (smartlist_len(pending_consensus_signature_list) >= 4 * dirvote_get_n_v3_authorities() + 8) {
    *msg_out = "Too many queued signatures";
    // With 9 authorities the limit is 4 * 9 + 8 = 44, so the 45th document is refused. The 8
    // leaves some room even when very few authorities are configured.
    return -1;
  }
  smartlist_add_strdup(pending_consensus_signature_list, detached_signatures_body);
  *msg_out = "Signature queued";
  return 0;
}

// ---- Lookup and serving ----

cached_dir_t *dirvote_get_vote(const char *fp, int flags)
{
  if (!pending_vote_list && !previous_vote_list)
    return nullptr;
  char own[DIGEST_LEN];
  if (!fp) {
    authority_cert_t *c = get_my_v3_authority_cert();
    if (!c)
      return nullptr;
    memcpy(own, c->cache_info.identity_digest, DIGEST_LEN);
    fp = own;
    // The digest just copied is an identity, so the lookup must go by identity whatever the caller
    // passed.
    flags |= DGV_BY_ID;
  }
  const bool by_id = flags & DGV_BY_ID;
  for (smartlist_t *list : {(flags & DGV_INCLUDE_PENDING) ? pending_vote_list : nullptr,
                            (flags & DGV_INCLUDE_PREVIOUS) ? previous_vote_list : nullptr}) {
    if (!list)
      continue;
    SMARTLIST_FOREACH_BEGIN (list, pending_vote_t *, pv) {
      const networkstatus_voter_info_t *vi = get_voter(pv->vote);
      const char *d = by_id ? vi->identity_digest : pv->vote->digests.d[DIGEST_SHA1];
      if (zub_memeq(d, fp, DIGEST_LEN))
        return pv->vote_body;
    } SMARTLIST_FOREACH_END(pv);
  }
  return nullptr;
}

// Puts plain texts in items and stored votes in dir_items. Both receive borrowed pointers into the
// round's state, which must not be freed and end when that state is replaced or cleared. The
// return value is 0 in every case; a request that matches nothing leaves both lists as they were.
int dirvote_dirreq_get_status_vote(const char *url, smartlist_t *items, smartlist_t *dir_items)
{
  const char prefix[] = "/zub/status-vote/";
  if (strcmpstart(url, prefix))
    return 0;
  url += strlen(prefix);
  // For "/zub/status-vote/current/authority" the rest is "current/authority", and the part after
  // the slash names the document. Any first part other than "current" selects the pending round.
  const bool current = !strcmpstart(url, "current/");
  const char *slash = strchr(url, '/');
  if (!slash)
    return 0;
  url = slash + 1;
  if (!current && !strcmp(url, "consensus")) {
    if (const char *c = dirvote_get_pending_consensus(FLAV_NS))
      smartlist_add(items, const_cast<char *>(c));
    return 0;
  }
  if (!current && !strcmp(url, "consensus-signatures")) {
    if (pending_consensus_signatures)
      smartlist_add(items, pending_consensus_signatures);
    return 0;
  }
  // Once a round is over its votes move to the previous list, so that is where "current" looks.
  const int which = current ? DGV_INCLUDE_PREVIOUS : DGV_INCLUDE_PENDING;
  if (!strcmp(url, "authority")) {
    if (cached_dir_t *d = dirvote_get_vote(nullptr, DGV_BY_ID | which))
      smartlist_add(dir_items, d);
    return 0;
  }
  smartlist_t *fps = smartlist_new();
  const bool by_digest = !strcmpstart(url, "d/");
  (void)dir_split_resource_into_fingerprints(by_digest ? url + 2 : url, fps, nullptr, DSR_HEX);
  // Removing duplicates compares neighbours, so the digests must be sorted first. A vote named
  // twice in the request is then sent once.
  smartlist_sort_digests(fps);
  smartlist_uniq_digests(fps);
  SMARTLIST_FOREACH_BEGIN (fps, char *, fp) {
    // A document digest names one exact vote, so both rounds are searched. An identity may have a
    // vote in each round, so there the URL decides which one is meant.
    cached_dir_t *d =
        by_digest ? dirvote_get_vote(fp, DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS)
                  : dirvote_get_vote(fp, DGV_BY_ID | which);
    if (d)
      smartlist_add(dir_items, d);
    zub_free(fp);
  } SMARTLIST_FOREACH_END(fp);
  smartlist_free(fps);
  return 0;
}

const char *dirvote_get_pending_consensus(consensus_flavor_t flav)
{
  // Guards the array index. The returned text is borrowed and is null while that flavour has no
  // pending consensus.
  zub_require(flav >= 0 && flav < N_CONSENSUS_FLAVORS);
  return pending_consensuses[flav].body;
}

const char *dirvote_get_pending_detached_signatures(void)
{
  return pending_consensus_signatures;
}

// ---- Clearing ----

void dirvote_clear_pending_consensuses(void)
{
  for (auto &p : pending_consensuses) {
    zub_free(p.body);
    networkstatus_vote_free(p.consensus);
    // Resets both pointers, so the slot reads as "no consensus" to the checks elsewhere and can be
    // cleared again.
    p = pending_consensus_t{};
  }
}

// Ends a round. With all_votes zero the pending votes become the previous ones, so a vote can be
// served for one more round before it is freed; otherwise both lists are emptied. Queued
// signatures and pending consensuses are dropped in either case.
void dirvote_clear_votes(int all_votes)
{
  if (!previous_vote_list)
    previous_vote_list = smartlist_new();
  if (!pending_vote_list)
    pending_vote_list = smartlist_new();
  // The previous votes must be freed before the pending ones move in, or votes that are two rounds
  // old would stay in the list.
  SMARTLIST_FOREACH(previous_vote_list, pending_vote_t *, v, pending_vote_free(v));
  smartlist_clear(previous_vote_list);
  if (all_votes) {
    SMARTLIST_FOREACH(pending_vote_list, pending_vote_t *, v, pending_vote_free(v));
    smartlist_clear(pending_vote_list);
  } else {
    // Moves the pointers without copying the votes. Clearing the source list afterwards leaves
    // each vote with a single owner.
    smartlist_add_all(previous_vote_list, pending_vote_list);
    smartlist_clear(pending_vote_list);
  }
  free_queued_signatures();
  zub_free(pending_consensus_signatures);
  dirvote_clear_pending_consensuses();
}

void dirvote_free_all(void)
{
  // Empties both lists and releases the consensuses first, since freeing a list does not free the
  // votes in it.
  dirvote_clear_votes(1);
  smartlist_free(pending_vote_list);
  smartlist_free(previous_vote_list);
  free_queued_signatures();
  smartlist_free(pending_consensus_signature_list);
}
