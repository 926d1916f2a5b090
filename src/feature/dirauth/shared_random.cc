/*
 * Runs an authority's side of the shared random protocol: each authority commits to a secret
 * number, later reveals it, and the reveals are hashed into one value. Received commits pass
 * through sr_parse_commit and sr_handle_received_commits into the state, which also holds the
 * phase and the previous and current values. sr_compute_srv turns the stored reveals into a new
 * value. sr_get_string_for_vote publishes the state, sr_get_string_for_consensus picks values from
 * the votes by majority, and sr_act_post_consensus stores what the consensus settled and moves the
 * state on. sr_init comes first and sr_save_and_cleanup last.
 */
#include "feature/dirauth/shared_random.h"

#include <bsd/string.h>

#include <cstring>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/shared_random_internal.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/arch/bytes.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

const char previous_srv_str[] = "shared-rand-previous-value";
const char current_srv_str[] = "shared-rand-current-value";
const char commit_ns_str[] = "shared-rand-commit";
const char sr_flag_ns_str[] = "shared-rand-participate";
// The prefix of every shared random value's hash input.
const char srv_prefix[] = "shared-random";

// The agreement threshold of the consensus being computed.
int32_t num_srv_agreements_from_vote = 0;

// Base64 of at most 56 characters decodes to at most 42 bytes: room for a
// text that decodes longer than the 40 bytes a field takes.
constexpr size_t SR_DECODE_BUF_LEN = (SR_COMMIT_BASE64_LEN / 4) * 3;

// A reveal counts as known once its text field holds a nonzero byte. This rests on commit_new
// zeroing the struct and on reveal_decode filling the text only after a successful decode.
int commit_has_reveal_value(const sr_commit_t *commit)
{
  return !zub_mem_is_zero(commit->encoded_reveal, sizeof(commit->encoded_reveal));
}

// The 40-byte plain form of a commit or reveal from its text: 0, or -1
// (logged) when it does not decode to exactly 40 bytes.
int decode_40(const char *encoded, uint8_t out[SR_COMMIT_LEN], const sr_commit_t *commit,
              bool is_reveal)
{
  // May hold a reveal, so it is wiped on each way out. 56 characters with two of padding give 40
  // bytes; 56 without padding give 42, which fits and is then turned down by the length check.
  uint8_t buf[SR_DECODE_BUF_LEN + 1];
  const int len = base64_decode(buf, sizeof buf, encoded, strlen(encoded));
  if (len < 0) {
    if (is_reveal)
      log_warn(LD_DIR, "SR: Reveal from authority %s can't be decoded.", commit->rsa_identity_hex);
    else
      log_warn(LD_DIR, "SR: Commit from authority %s can't be decoded.", commit->rsa_identity_hex);
    memwipe(buf, 0, sizeof buf);
    return -1;
  }
  if (size_t(len) != SR_COMMIT_LEN) {
    if (is_reveal)
      log_warn(LD_DIR,
               "SR: Reveal from authority %s decoded length is doesn't match the expected length "
               "(%d vs %u)",
               commit->rsa_identity_hex, len, unsigned(SR_REVEAL_LEN));
    else
      log_warn(LD_DIR,
               "SR: Commit from authority %s decoded length doesn't match the expected length "
               "(%d vs %u).",
               commit->rsa_identity_hex, len, unsigned(SR_COMMIT_LEN));
    memwipe(buf, 0, sizeof buf);
    return -1;
  }
  memcpy(out, buf, SR_COMMIT_LEN);
  memwipe(buf, 0, sizeof buf);
  return 0;
}

int commit_decode(const char *encoded, sr_commit_t *commit)
{
  if (strlen(encoded) > SR_COMMIT_BASE64_LEN)
    return -1;
  uint8_t b64_decoded[SR_COMMIT_LEN];
  if (decode_40(encoded, b64_decoded, commit, false) < 0)
    return -1;
  // Bytes 0 to 7 are the big-endian time, bytes 8 to 39 the digest of the reveal text. The text is
  // kept as received, since commitments_are_the_same compares texts.
  commit->commit_ts = get_uint64_be(b64_decoded);
  memcpy(commit->hashed_reveal, b64_decoded + sizeof(uint64_t), sizeof(commit->hashed_reveal));
  strlcpy(commit->encoded_commit, encoded, sizeof(commit->encoded_commit));
  return 0;
}

int reveal_decode(const char *encoded, sr_commit_t *commit)
{
  if (strlen(encoded) > SR_REVEAL_BASE64_LEN)
    return -1;
  uint8_t b64_decoded[SR_REVEAL_LEN];
  if (decode_40(encoded, b64_decoded, commit, true) < 0)
    return -1;
  // Same layout as a commit, with the random number in place of the digest. The text is kept too,
  // because verify_commit_and_reveal hashes that text and not the 40 decoded bytes.
  commit->reveal_ts = get_uint64_be(b64_decoded);
  memcpy(commit->random_number, b64_decoded + sizeof(uint64_t), sizeof(commit->random_number));
  strlcpy(commit->encoded_reveal, encoded, sizeof(commit->encoded_reveal));
  memwipe(b64_decoded, 0, sizeof b64_decoded);
  return 0;
}

// Writes the 56-character text of 8-byte `ts` and 32 bytes; 0 or -1.
int encode_40(char *dst, size_t len, uint64_t ts, const char *bytes32)
{
  uint8_t buf[SR_COMMIT_LEN];
  set_uint64_be(buf, ts);
  memcpy(buf + sizeof(uint64_t), bytes32, DIGEST256_LEN);
  memset(dst, 0, len);
  const int ret = base64_encode(dst, len, buf, sizeof buf, 0);
  memwipe(buf, 0, sizeof buf);
  // 8 + 32 bytes make 40, and 40 bytes make 14 groups of 4 characters, 56 in all; any other count
  // is a failure.
  return ret == SR_COMMIT_BASE64_LEN ? 0 : -1;
}

int commit_is_authoritative(const sr_commit_t *commit, const char *voter_key)
{
  return !memcmp(commit->rsa_identity, voter_key, sizeof(commit->rsa_identity));
}

// Whether `commit` of a vote by `voter_key` (digest) is one the state takes
// in `phase`.
int should_keep_commit(const sr_commit_t *commit, const char *voter_key, sr_phase_t phase)
{
  const sr_commit_t *saved = sr_state_get_commit(commit->rsa_identity);
  char voter_hex[HEX_DIGEST_LEN + 1];
  base16_encode(voter_hex, sizeof voter_hex, voter_key, DIGEST_LEN);
  switch (phase) {
    case SR_PHASE_COMMIT:
      // A first commit is taken only without a reveal: a number shown this early would let others
      // choose theirs with knowledge of it.
      if (!saved) {
        if (commit_has_reveal_value(commit)) {
          log_warn(LD_DIR,
                   "SR: Commit from authority %s has a reveal value during COMMIT phase. "
                   "(voter: %s)",
                   sr_commit_get_rsa_fpr(commit), voter_hex);
          return 0;
        }
        return 1;
      }
      // Either way the stored commitment stands: a repeat adds nothing, and an altered one does
      // not replace it.
      if (commitments_are_the_same(commit, saved)) {
        log_debug(LD_DIR, "SR: Ignoring known commit during commit phase.");
        return 0;
      }
      log_info(LD_DIR, "SR: Received altered commit from %s in commit phase.",
               sr_commit_get_rsa_fpr(commit));
      return 0;
    case SR_PHASE_REVEAL:
      // In this phase no new commitments enter, since their makers could already know the others'
      // reveals. What is taken is the reveal that belongs to a stored commitment, and only while
      // that one has none.
      if (!saved) {
        log_debug(LD_DIR, "SR: Ignoring commit first seen in reveal phase.");
        return 0;
      }
      if (!commitments_are_the_same(commit, saved)) {
        log_warn(LD_DIR,
                 "SR: Commit from authority %s is different from previous commit in our state "
                 "(voter: %s)",
                 sr_commit_get_rsa_fpr(commit), voter_hex);
        return 0;
      }
      if (commit_has_reveal_value(saved)) {
        log_debug(LD_DIR, "SR: Ignoring commit with known reveal info.");
        return 0;
      }
      if (!commit_has_reveal_value(commit)) {
        log_debug(LD_DIR, "SR: Ignoring commit without reveal value.");
        return 0;
      }
      if (verify_commit_and_reveal(commit) < 0) {
        log_warn(LD_BUG,
                 "SR: Commit from authority %s has an invalid reveal value. (voter: %s)",
                 sr_commit_get_rsa_fpr(commit), voter_hex);
        return 0;
      }
      return 1;
    default:
      zub_unreachable();
      return 0;
  }
}

// Orders by the hashed reveal, not by the reveal itself. The arguments point to list slots, hence
// the extra dereference. sr_compute_srv joins the reveals in this order, so authorities holding
// the same commits must sort alike to get the same value.
int compare_reveal_(const void **a, const void **b)
{
  const auto *c1 = static_cast<const sr_commit_t *>(*a);
  const auto *c2 = static_cast<const sr_commit_t *>(*b);
  return memcmp(c1->hashed_reveal, c2->hashed_reveal, sizeof(c1->hashed_reveal));
}

// Compares values only: two votes with the same value but different reveal counts still agree.
int compare_srvs_(const void **a, const void **b)
{
  const auto *s1 = static_cast<const sr_srv_t *>(*a);
  const auto *s2 = static_cast<const sr_srv_t *>(*b);
  return memcmp(s1->value, s2->value, sizeof(s1->value));
}

// The "keyword count value" line of `srv`; new text.
char *srv_to_ns_string(const sr_srv_t *srv, const char *key)
{
  char srv_hash_encoded[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(srv_hash_encoded, sizeof srv_hash_encoded, srv);
  char *srv_str = nullptr;
  zub_asprintf(&srv_str, "%s %lu %s\n", key, (unsigned long)srv->num_reveals, srv_hash_encoded);
  log_debug(LD_DIR, "SR: Consensus SRV line: %s", srv_str);
  return srv_str;
}

}  // namespace

const char *sr_commit_get_rsa_fpr(const sr_commit_t *commit)
{
  return commit->rsa_identity_hex;
}

int reveal_encode(const sr_commit_t *commit, char *dst, size_t len)
{
  return encode_40(dst, len, commit->reveal_ts, commit->random_number);
}

int commit_encode(const sr_commit_t *commit, char *dst, size_t len)
{
  return encode_40(dst, len, commit->commit_ts, commit->hashed_reveal);
}

// Checks a reveal against its commitment in two steps: both times must be equal, and the digest of
// the 56-character reveal text must be the one in the commitment. It reads `encoded_reveal`, so
// the caller first makes sure that a reveal is there.
int verify_commit_and_reveal(const sr_commit_t *commit)
{
  log_debug(LD_DIR, "SR: Validating commit from authority %s", sr_commit_get_rsa_fpr(commit));
  if (commit->commit_ts != commit->reveal_ts) {
    log_warn(LD_BUG, "SR: Commit timestamp %lu doesn't match reveal timestamp %lu",
             (unsigned long)commit->commit_ts, (unsigned long)commit->reveal_ts);
    return -1;
  }
  char received_hashed_reveal[DIGEST256_LEN];
  if (crypto_digest256(received_hashed_reveal, commit->encoded_reveal, SR_REVEAL_BASE64_LEN,
                       commit->alg) < 0)
    return -1;
  if (!zub_memeq(received_hashed_reveal, commit->hashed_reveal, sizeof(received_hashed_reveal))) {
    log_warn(LD_BUG,
             "SR: Received reveal value from authority %s doesn't match the commit value.",
             sr_commit_get_rsa_fpr(commit));
    return -1;
  }
  return 0;
}

// Builds one message and hashes it: 13 bytes of prefix without its NUL, 8 of reveal count, 4 of
// protocol version, 32 of hashed reveals, then the previous value. Order, widths and the
// big-endian form all shape the result, so authorities that are to agree must use the same ones.
// Returns a new value for the caller to free, or null when the digest fails.
sr_srv_t *generate_srv(const char *hashed_reveals, uint64_t reveal_num,
                       const sr_srv_t *previous_srv)
{
  uint8_t msg[sizeof(srv_prefix) - 1 + sizeof(uint64_t) + sizeof(uint32_t) + DIGEST256_LEN +
              SR_SRV_VALUE_LEN];
  uint8_t *p = msg;
  memcpy(p, srv_prefix, sizeof(srv_prefix) - 1);
  p += sizeof(srv_prefix) - 1;
  set_uint64_be(p, reveal_num);
  p += sizeof(uint64_t);
  set_uint32_be(p, SR_PROTO_VERSION);
  p += sizeof(uint32_t);
  memcpy(p, hashed_reveals, DIGEST256_LEN);
  p += DIGEST256_LEN;
  // With no previous value zeros take its place, so the message length is the same either way.
  if (previous_srv)
    memcpy(p, previous_srv->value, SR_SRV_VALUE_LEN);
  else
    memset(p, 0, SR_SRV_VALUE_LEN);
  auto *srv = zub_new_zero<sr_srv_t>();
  srv->num_reveals = reveal_num;
  if (crypto_digest256(reinterpret_cast<char *>(srv->value), reinterpret_cast<char *>(msg),
                       sizeof msg, SR_DIGEST_ALG) < 0) {
    zub_free(srv);
    return nullptr;
  }
  return srv;
}

// Gives new text that the caller frees. The commit phase line leaves out the reveal even though
// our own commit already holds one, which keeps it secret until the phase changes.
char *get_vote_line_from_commit(const sr_commit_t *commit, sr_phase_t phase)
{
  char *vote_line = nullptr;
  switch (phase) {
    case SR_PHASE_COMMIT:
      zub_asprintf(&vote_line, "%s %u %s %s %s\n", commit_ns_str, unsigned(SR_PROTO_VERSION),
                   crypto_digest_algorithm_get_name(commit->alg), sr_commit_get_rsa_fpr(commit),
                   commit->encoded_commit);
      break;
    case SR_PHASE_REVEAL: {
      // An unknown reveal leaves the line ending in a space.
      const char *reveal_str = commit_has_reveal_value(commit) ? commit->encoded_reveal : "";
      zub_asprintf(&vote_line, "%s %u %s %s %s %s\n", commit_ns_str, unsigned(SR_PROTO_VERSION),
                   crypto_digest_algorithm_get_name(commit->alg), sr_commit_get_rsa_fpr(commit),
                   commit->encoded_commit, reveal_str);
      break;
    }
    default:
      zub_unreachable();
      return zub_strdup("");
  }
  log_debug(LD_DIR, "SR: Commit vote line: %s", vote_line);
  return vote_line;
}

// Counts equal values over the participating votes. `current` picks which of the two values to
// look at; the freshness rule applies to both. The result points into one of the votes, so it must
// not be freed, nor used once they are gone.
const sr_srv_t *get_majority_srv_from_votes(const smartlist_t *votes, int current)
{
  smartlist_t *srv_list = smartlist_new();
  for (int i = 0; i < smartlist_len(votes); ++i) {
    const auto *v = static_cast<const networkstatus_t *>(smartlist_get(votes, i));
    if (!v->sr_info.participate)
      continue;
    sr_srv_t *srv = current ? v->sr_info.current_srv : v->sr_info.previous_srv;
    if (srv)
      smartlist_add(srv_list, srv);
  }

  const sr_srv_t *the_srv = nullptr;
  int count = 0;
  smartlist_sort(srv_list, compare_srvs_);
  const auto *most_frequent =
      static_cast<const sr_srv_t *>(smartlist_get_most_frequent_(srv_list, compare_srvs_, &count));
  if (most_frequent) {
    // The majority is of all v3 authorities, not of the votes at hand: with 9 authorities 5 equal
    // values are needed even if only 6 votes came. If the state's value is fresh and the agreement
    // number is 7, a count of 5 or 6 passes the first test but not the second.
    const int required = get_n_authorities(V3_DIRINFO) / 2 + 1;
    if (count < required) {
      log_notice(LD_DIR, "SR: SRV didn't reach majority [%d/%d]!", count, required);
    } else if (sr_state_srv_is_fresh() && count < num_srv_agreements_from_vote) {
      // A value just computed must reach the stronger agreement first.
      log_notice(LD_DIR, "SR: New SRV didn't reach agreement [%d/%d]!", count,
                 int(num_srv_agreements_from_vote));
    } else {
      the_srv = most_frequent;
      char encoded[SR_SRV_VALUE_BASE64_LEN + 1];
      sr_srv_encode(encoded, sizeof encoded, the_srv);
      log_debug(LD_DIR, "SR: Chosen SRV by majority: %s (%d votes)", encoded, count);
    }
  }
  smartlist_free(srv_list);
  return the_srv;
}

// Zeroed memory gives a commit with no reveal and `valid` at 0; only the identity, its hex form
// and the algorithm are set here. The caller owns the result.
sr_commit_t *commit_new(const char *rsa_identity)
{
  zub_require(rsa_identity);
  auto *commit = zub_new_zero<sr_commit_t>();
  commit->alg = SR_DIGEST_ALG;
  memcpy(commit->rsa_identity, rsa_identity, sizeof(commit->rsa_identity));
  base16_encode(commit->rsa_identity_hex, sizeof(commit->rsa_identity_hex), rsa_identity,
                DIGEST_LEN);
  return commit;
}

void sr_commit_free_(sr_commit_t *commit)
{
  if (!commit)
    return;
  // The random number is this authority's secret until it is revealed.
  memwipe(commit, 0, sizeof(*commit));
  zub_free_(commit);
}

sr_srv_t *srv_dup(const sr_srv_t *orig)
{
  if (!orig)
    return nullptr;
  auto *dup = zub_new_zero<sr_srv_t>();
  *dup = *orig;
  return dup;
}

// Compares the commit texts over the full field, which works because the bytes after the text stay
// zero from commit_new and encode_40.
int commitments_are_the_same(const sr_commit_t *commit_one, const sr_commit_t *commit_two)
{
  return !memcmp(commit_one->encoded_commit, commit_two->encoded_commit,
                    sizeof(commit_one->encoded_commit));
}

// Builds from the inside out: random number and time make the reveal text, its digest becomes
// `hashed_reveal`, and that with the time makes the commit text. Each step reads the result of the
// one before, so the order is fixed. Returns a commit the caller owns, or null with the unfinished
// one freed.
sr_commit_t *sr_generate_our_commit(time_t timestamp, const authority_cert_t *my_rsa_cert)
{
  zub_require(my_rsa_cert);
  char digest[DIGEST_LEN];
  if (crypto_pk_get_digest(my_rsa_cert->identity_key, digest) < 0)
    return nullptr;
  sr_commit_t *commit = commit_new(digest);
  crypto_strongest_rand(reinterpret_cast<uint8_t *>(commit->random_number),
                        sizeof(commit->random_number));
  // One time for both, since verify_commit_and_reveal refuses a pair whose times differ.
  commit->commit_ts = commit->reveal_ts = uint64_t(timestamp);

  if (reveal_encode(commit, commit->encoded_reveal, sizeof(commit->encoded_reveal)) < 0) {
    log_err(LD_DIR, "SR: Unable to encode our reveal value!");
    sr_commit_free(commit);
    return nullptr;
  }
  if (crypto_digest256(commit->hashed_reveal, commit->encoded_reveal, SR_REVEAL_BASE64_LEN,
                       commit->alg) < 0) {
    sr_commit_free(commit);
    return nullptr;
  }
  if (commit_encode(commit, commit->encoded_commit, sizeof(commit->encoded_commit)) < 0) {
    log_err(LD_DIR, "SR: Unable to encode our commit value!");
    sr_commit_free(commit);
    return nullptr;
  }
  commit->valid = 1;

  // Our reveal stays secret until the reveal phase: only its time is logged.
  log_debug(LD_DIR, "SR: Generated our commitment:");
  log_debug(LD_DIR, "SR: Commit from %s", sr_commit_get_rsa_fpr(commit));
  log_debug(LD_DIR, "SR: Commit: [TS: %lu] [Encoded: %s]", (unsigned long)commit->commit_ts,
            commit->encoded_commit);
  log_debug(LD_DIR, "SR: Reveal: [TS: %lu]", (unsigned long)commit->reveal_ts);
  return commit;
}

// `args` holds version, algorithm, hex identity, commit text and perhaps reveal text, in that
// order; anything past the fifth is ignored. The result is only well formed: whether the voter may
// send it and whether the reveal fits is left to sr_handle_received_commits, so `valid` stays 0.
sr_commit_t *sr_parse_commit(const smartlist_t *args)
{
  if (smartlist_len(args) < 4)
    return nullptr;
  const char *value = static_cast<const char *>(smartlist_get(args, 0));
  // An unreadable version counts as 0, which we take.
  const uint32_t version = uint32_t(zub_parse_ulong(value, 10, 1, UINT32_MAX, nullptr, nullptr));
  if (version > SR_PROTO_VERSION) {
    log_info(LD_DIR, "SR: Commit version %u (%s) is not supported.", unsigned(version),
             escaped(value));
    return nullptr;
  }
  value = static_cast<const char *>(smartlist_get(args, 1));
  // Only one algorithm is taken, the same that commit_new sets, so the parsed name need not be
  // stored.
  if (crypto_digest_algorithm_parse_name(value) != SR_DIGEST_ALG) {
    log_warn(LD_BUG, "SR: Commit algorithm %s is not recognized.", escaped(value));
    return nullptr;
  }
  value = static_cast<const char *>(smartlist_get(args, 2));
  char digest[DIGEST_LEN];
  if (strlen(value) != HEX_DIGEST_LEN ||
      base16_decode(digest, DIGEST_LEN, value, HEX_DIGEST_LEN) != DIGEST_LEN) {
    log_warn(LD_DIR, "SR: RSA fingerprint %s not decodable", escaped(value));
    return nullptr;
  }
  sr_commit_t *commit = commit_new(digest);
  if (commit_decode(static_cast<const char *>(smartlist_get(args, 3)), commit) < 0)
    goto error;
  if (smartlist_len(args) > 4 &&
      reveal_decode(static_cast<const char *>(smartlist_get(args, 4)), commit) < 0)
    goto error;
  return commit;
error:
  sr_commit_free(commit);
  return nullptr;
}

// Takes over the commits: each one ends up in the state or freed, and the list is left empty but
// still belongs to the caller.
void sr_handle_received_commits(smartlist_t *commits, crypto_pk_t *voter_key)
{
  zub_require(voter_key);
  char rsa_identity[DIGEST_LEN];
  if (crypto_pk_get_digest(voter_key, rsa_identity) < 0) {
    SMARTLIST_FOREACH(commits, sr_commit_t *, c, sr_commit_free(c));
    smartlist_clear(commits);
    return;
  }
  const sr_phase_t phase = sr_state_get_phase();
  // In list order: of two commits of one authority the first counts.
  for (int i = 0; i < smartlist_len(commits); ++i) {
    auto *commit = static_cast<sr_commit_t *>(smartlist_get(commits, i));
    // An authority may only submit its own commit.
    if (!commit_is_authoritative(commit, rsa_identity)) {
      log_debug(LD_DIR, "SR: Ignoring non-authoritative commit.");
      sr_commit_free(commit);
      continue;
    }
    if (!trusteddirserver_get_by_v3_auth_digest(commit->rsa_identity)) {
      log_warn(LD_DIR, "SR: Fingerprint %s is not from a recognized authority. Discarding commit.",
               sr_commit_get_rsa_fpr(commit));
      sr_commit_free(commit);
      continue;
    }
    if (!should_keep_commit(commit, rsa_identity, phase)) {
      sr_commit_free(commit);
      continue;
    }
    commit->valid = 1;
    // In the commit phase the state keeps the object itself. In the reveal phase
    // should_keep_commit has made sure that a stored commit exists, so only the reveal is copied
    // into it and the received one is freed.
    if (phase == SR_PHASE_COMMIT) {
      sr_state_add_commit(commit);
    } else {
      sr_state_copy_reveal_info(sr_state_get_commit(commit->rsa_identity), commit);
      sr_commit_free(commit);
    }
  }
  smartlist_clear(commits);
}

// Leaves the current value as it was if hashing fails. Without a single reveal a value is still
// made, from an empty text and a count of 0.
void sr_compute_srv(void)
{
  zub_require(sr_state_get_phase() == SR_PHASE_REVEAL);
  smartlist_t *commits = smartlist_new();
  DIGESTMAP_FOREACH (sr_state_get_commits(), key, sr_commit_t *, c) {
    if (!trusteddirserver_get_by_v3_auth_digest(c->rsa_identity)) {
      log_warn(LD_DIR,
               "SR: Fingerprint %s is not from a recognized authority. Discarding commit for "
               "the SRV computation.",
               sr_commit_get_rsa_fpr(c));
      continue;
    }
    smartlist_add(commits, c);
  } MAP_FOREACH_END;
  smartlist_sort(commits, compare_reveal_);

  std::string reveals;
  uint64_t reveal_num = 0;
  SMARTLIST_FOREACH_BEGIN (commits, const sr_commit_t *, c) {
    // Commits that were never revealed add neither text nor count. Each reveal adds 40 hex digits
    // and 56 characters of text, so 3 reveals make 288 characters.
    if (!commit_has_reveal_value(c))
      continue;
    reveals.append(c->rsa_identity_hex, HEX_DIGEST_LEN);
    reveals.append(c->encoded_reveal, SR_REVEAL_BASE64_LEN);
    ++reveal_num;
  } SMARTLIST_FOREACH_END(c);
  smartlist_free(commits);

  char hashed_reveals[DIGEST256_LEN];
  if (crypto_digest256(hashed_reveals, reveals.data(), reveals.size(), SR_DIGEST_ALG) < 0)
    return;
  sr_srv_t *srv = generate_srv(hashed_reveals, reveal_num, sr_state_get_previous_srv());
  if (!srv)
    return;
  char encoded[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(encoded, sizeof encoded, srv);
  log_info(LD_DIR, "SR: Generated SRV: %s", encoded);
  sr_state_set_current_srv(srv);
  // While the value is marked fresh, get_majority_srv_from_votes asks for the stronger agreement;
  // sr_act_post_consensus ends that once there is a consensus.
  sr_state_set_fresh_srv();
}

// Puts the flag line first, then the commit lines, then the previous and current values where the
// state has them. The text is new in each case, even the empty one when the option is off, so the
// caller frees it without a special case.
char *sr_get_string_for_vote(void)
{
  const or_options_t *options = get_options();
  if (!options->AuthDirSharedRandomness)
    return zub_strdup("");
  log_debug(LD_DIR, "SR: Preparing our vote info:");

  std::string out = std::string(sr_flag_ns_str) + "\n";
  // The commit lines in a stable order: by version, algorithm and identity.
  smartlist_t *lines = smartlist_new();
  const sr_phase_t phase = sr_state_get_phase();
  DIGESTMAP_FOREACH (sr_state_get_commits(), key, const sr_commit_t *, c) {
    smartlist_add(lines, get_vote_line_from_commit(c, phase));
  } MAP_FOREACH_END;
  smartlist_sort_strings(lines);
  SMARTLIST_FOREACH(lines, char *, l, {
    out += l;
    zub_free(l);
  });
  smartlist_free(lines);

  if (const sr_srv_t *srv = sr_state_get_previous_srv()) {
    char *l = srv_to_ns_string(srv, previous_srv_str);
    out += l;
    zub_free(l);
  }
  if (const sr_srv_t *srv = sr_state_get_current_srv()) {
    char *l = srv_to_ns_string(srv, current_srv_str);
    out += l;
    zub_free(l);
  }
  return zub_strdup(out.c_str());
}

// Null means there is nothing to add: the option is off or neither value won enough votes.
// Otherwise the caller frees the text.
char *sr_get_string_for_consensus(const smartlist_t *votes, int32_t num_srv_agreements)
{
  const or_options_t *options = get_options();
  if (!options->AuthDirSharedRandomness) {
    log_info(LD_DIR, "SR: Support disabled (AuthDirSharedRandomness %d)",
             options->AuthDirSharedRandomness);
    return nullptr;
  }
  // get_majority_srv_from_votes reads this, so it is set before the first call.
  num_srv_agreements_from_vote = num_srv_agreements;
  std::string out;
  if (const sr_srv_t *srv = get_majority_srv_from_votes(votes, 0)) {
    char *l = srv_to_ns_string(srv, previous_srv_str);
    out += l;
    zub_free(l);
  }
  if (const sr_srv_t *srv = get_majority_srv_from_votes(votes, 1)) {
    char *l = srv_to_ns_string(srv, current_srv_str);
    out += l;
    zub_free(l);
  }
  return out.empty() ? nullptr : zub_strdup(out.c_str());
}

// Acts only on a v3 authority that is not a bridge authority and whose state is up. Without a
// consensus the stored values are not replaced here, yet the state is still updated for the next
// voting period.
void sr_act_post_consensus(const networkstatus_t *consensus)
{
  const or_options_t *options = get_options();
  if (!sr_state_is_initialized() || !authdir_mode_v3(options) || authdir_mode_bridge(options))
    return;
  if (consensus) {
    // The consensus decides which values hold: a fresh one is fresh no more.
    sr_state_clean_srvs();
    sr_state_unset_fresh_srv();
    // The state gets copies, so the consensus keeps its own values.
    if (consensus->sr_info.previous_srv)
      sr_state_set_previous_srv(srv_dup(consensus->sr_info.previous_srv));
    if (consensus->sr_info.current_srv)
      sr_state_set_current_srv(srv_dup(consensus->sr_info.current_srv));
  }
  sr_state_update(voting_schedule_get_next_valid_after_time());
}

int sr_init(int save_to_disk)
{
  return sr_state_init(save_to_disk, 1);
}

// Saving comes first, as freeing drops the state that is to be written.
void sr_save_and_cleanup(void)
{
  sr_state_save();
  sr_state_free_all();
}
