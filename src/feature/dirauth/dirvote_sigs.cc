// Signatures of a consensus: its signature section, the detached document
// that carries them between authorities, and merging the good ones that
// arrive into a pending consensus.

#include <cstring>
#include <string>

#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/map.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/string/util_string.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

// The encoder writes a terminating NUL, so the string is made one byte larger than the digits and
// trimmed afterwards. A 20-byte digest needs 41 bytes and comes back as 40 characters.
std::string dirvote_hex(const char *digest, size_t len)
{
  std::string out(len * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), digest, len);
  out.resize(len * 2);
  return out;
}

std::string dirvote_iso_time(time_t t)
{
  // The extra byte holds the terminator. Returning by value copies the text out before the local
  // buffer goes away.
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

// Walks each voter's signatures and writes a keyword line followed by a base64 block for each
// usable one. The ns flavour gives the same text whatever the flag; for other flavours the flag
// selects the detached form, which has another keyword and names the flavour.
char *networkstatus_format_signatures(networkstatus_t *consensus, int for_detached_signatures)
{
  std::string out;
  const char *keyword =
      for_detached_signatures && consensus->flavor != FLAV_NS ? "additional-signature"
                                                              : "directory-signature";
  const char *flavor = networkstatus_get_flavor_name(consensus->flavor);
  SMARTLIST_FOREACH_BEGIN (consensus->voters, networkstatus_voter_info_t *, v) {
    SMARTLIST_FOREACH_BEGIN (v->sigs, document_signature_t *, sig) {
      // Entries without signature bytes and those already found bad are left out. One that has not
      // been checked yet carries neither flag and is still written.
      if (!sig->signature || sig->bad_signature)
        continue;
      char *line = nullptr;
      const std::string id = dirvote_hex(sig->identity_digest), sk = dirvote_hex(sig->signing_key_digest);
      // The ns line is "directory-signature <id> <key>" and has no algorithm field. Another
      // flavour gives "directory-signature <alg> <id> <key>" inside a consensus and
      // "additional-signature <flavor> <alg> <id> <key>" in a detached document, where the two
      // middle arguments supply the space and the flavour name.
      if (consensus->flavor == FLAV_NS)
        zub_asprintf(&line, "%s %s %s\n-----BEGIN SIGNATURE-----\n", keyword, id.c_str(),
                     sk.c_str());
      else
        zub_asprintf(&line, "%s%s%s %s %s %s\n-----BEGIN SIGNATURE-----\n", keyword,
                     for_detached_signatures ? " " : "", for_detached_signatures ? flavor : "",
                     crypto_digest_algorithm_get_name(sig->alg), id.c_str(), sk.c_str());
      out += line;
      zub_free(line);
      // Twice the length covers base64's growth by a third plus line breaks, and the 16 spare
      // bytes cover very short input. A 256-byte signature becomes 344 characters plus breaks, in
      // a buffer of 528.
      std::string b64(size_t(sig->signature_len) * 2 + 16, '\0');
      const int n = base64_encode(b64.data(), b64.size(), sig->signature,
                                  size_t(sig->signature_len), BASE64_ENCODE_MULTILINE);
      if (n < 0) {
        log_warn(LD_BUG, "Couldn't base64-encode signature");
        return nullptr;
      }
      // Cut to the encoded length, or the unused NUL bytes would end up in the middle of the
      // output and strdup would stop at the first of them.
      b64.resize(size_t(n));
      out += b64;
      out += "-----END SIGNATURE-----\n";
    } SMARTLIST_FOREACH_END(sig);
  } SMARTLIST_FOREACH_END(v);
  if (out.empty())
    return nullptr;
  return zub_strdup(out.c_str());
}

// Builds the document in a fixed order: the ns digest and the three times, the digests of the
// other flavours, their signatures, and the ns signatures last. The array is indexed by flavour
// number, so the ns entry must lie within it; entries of other flavours may have a null consensus
// and are skipped.
char *get_detached_signatures_from_pending_consensuses(pending_consensus_t *pending, int n_flavors)
{
  for (int i = 0; i < n_flavors; ++i)
    if (pending[i].consensus)
      zub_require(pending[i].consensus->type == NS_TYPE_CONSENSUS);
  networkstatus_t *ns = pending[FLAV_NS].consensus;
  if (!ns) {
    log_warn(LD_BUG, "No NS consensus given.");
    return nullptr;
  }
  std::string out;
  char *line = nullptr;
  // The temporary strings live until the end of this full expression, which keeps their c_str()
  // pointers valid during the call.
  zub_asprintf(&line, "consensus-digest %s\nvalid-after %s\nfresh-until %s\nvalid-until %s\n",
               dirvote_hex(ns->digests.d[DIGEST_SHA1]).c_str(), dirvote_iso_time(ns->valid_after).c_str(),
               dirvote_iso_time(ns->fresh_until).c_str(), dirvote_iso_time(ns->valid_until).c_str());
  out += line;
  zub_free(line);
  for (int i = 0; i < n_flavors; ++i) {
    if (i == FLAV_NS || !pending[i].consensus)
      continue;
    const char *d = pending[i].consensus->digests.d[DIGEST_SHA256];
    // An all-zero digest counts as not set, so no digest line is written for it.
    if (safe_mem_is_zero(d, DIGEST256_LEN))
      continue;
    char hex[2 * DIGEST256_LEN + 1];
    base16_encode(hex, sizeof hex, d, DIGEST256_LEN);
    zub_asprintf(&line, "additional-digest %s sha256 %s\n",
                 networkstatus_get_flavor_name(consensus_flavor_t(i)), hex);
    out += line;
    zub_free(line);
  }
  for (int i = 0; i < n_flavors; ++i) {
    if (i == FLAV_NS || !pending[i].consensus)
      continue;
    char *sigs = networkstatus_format_signatures(pending[i].consensus, 1);
    // A flavour that has a consensus but no usable signature makes the whole call return null, not
    // just lose its own section.
    if (!sigs) {
      log_warn(LD_DIR, "Couldn't format signatures");
      return nullptr;
    }
    out += sigs;
    zub_free(sigs);
  }
  char *sigs = networkstatus_format_signatures(ns, 1);
  if (!sigs)
    return nullptr;
  out += sigs;
  zub_free(sigs);
  return zub_strdup(out.c_str());
}

// Compares times and digests first, so a return of -1 leaves `target` untouched. After that each
// signature is judged alone: one that cannot be used is skipped, and a result of 0 means that
// nothing new was merged. The messages are string literals and must not be freed.
int networkstatus_add_detached_signatures(networkstatus_t *target, ns_detached_signatures_t *sigs,
                                          const char *source, int severity, const char **msg_out)
{
  zub_require(target->type == NS_TYPE_CONSENSUS);
  const char *flavor = networkstatus_get_flavor_name(target->flavor);
  if (sigs->valid_after != target->valid_after) {
    *msg_out = "Valid-After times do not match when adding detached signatures to consensus";
    return -1;
  }
  if (sigs->fresh_until != target->fresh_until) {
    *msg_out = "Fresh-until times do not match when adding detached signatures to consensus";
    return -1;
  }
  if (sigs->valid_until != target->valid_until) {
    *msg_out = "Valid-until times do not match when adding detached signatures to consensus";
    return -1;
  }
  // Both maps are keyed by flavour name, and the list and digests found there remain the property
  // of `sigs`.
  auto *siglist = static_cast<smartlist_t *>(strmap_get(sigs->signatures, flavor));
  if (!siglist) {
    *msg_out = "No signatures for given consensus flavor";
    return -1;
  }
  auto *digests = static_cast<common_digests_t *>(strmap_get(sigs->digests, flavor));
  if (!digests) {
    *msg_out = "No digests for given consensus flavor";
    return -1;
  }
  bool any_digest = false;
  // Each digest the sender supplied must match, while an all-zero one is passed over as absent.
  // The full 32 bytes are compared even for SHA1, so the unused tail after its 20 bytes has to be
  // the same on both sides.
  for (int alg = DIGEST_SHA1; alg <= DIGEST_SHA256; ++alg) {
    if (safe_mem_is_zero(digests->d[alg], DIGEST256_LEN))
      continue;
    any_digest = true;
    if (!zub_memeq(target->digests.d[alg], digests->d[alg], DIGEST256_LEN)) {
      *msg_out = "Mismatched digest.";
      return -1;
    }
  }
  if (!any_digest)
    *msg_out = "No recognized digests for given consensus flavor";

  int n_added = 0;
  SMARTLIST_FOREACH_BEGIN (siglist, document_signature_t *, sig) {
    const char *algname = crypto_digest_algorithm_get_name(sig->alg);
    const std::string id = dirvote_hex(sig->identity_digest);
    log_info(LD_DIR, "Looking at signature from %s using %s", id.c_str(), algname);
    networkstatus_voter_info_t *target_voter =
        networkstatus_get_voter_by_id(target, sig->identity_digest);
    // Only authorities listed as voters in this consensus have a place to keep a signature.
    if (!target_voter) {
      log_info(LD_DIR, "We do not know any voter with ID %s", id.c_str());
      continue;
    }
    document_signature_t *old_sig = networkstatus_get_voter_sig_by_alg(target_voter, sig->alg);
    // Signatures are kept per voter and algorithm. A good one is never replaced, so receiving the
    // same document again adds nothing.
    if (old_sig && old_sig->good_signature) {
      log_info(LD_DIR, "We already have a good signature from %s using %s", id.c_str(), algname);
      continue;
    }
    // Neither flag set means not checked yet. The check's return value is ignored because its
    // verdict is read from the flags of `sig` below, so this call can alter the caller's object.
    if (!sig->good_signature && !sig->bad_signature) {
      authority_cert_t *cert =
          authority_cert_get_by_digests(sig->identity_digest, sig->signing_key_digest);
      if (cert)
        (void)networkstatus_check_document_signature(target, sig, cert);
    }
    // Anyone may upload signatures: one we cannot check yet would hold the
    // place of the real one, so only checked ones are merged. The missing
    // certificate is fetched and a later copy taken once it checks.
    if (!sig->good_signature) {
      if (!sig->bad_signature) {
        log_info(LD_DIR, "Not adding signature from %s: its certificate is missing.",
                 id.c_str());
        authority_certs_fetch_missing(target, approx_time(), nullptr);
      } else {
        log_info(LD_DIR, "Not adding signature from %s", id.c_str());
      }
      continue;
    }
    log_info(LD_DIR, "Adding signature from %s with %s", id.c_str(), algname);
    log_fn(severity, LD_DIR, "Added a signature for %s from %s.", target_voter->nickname,
           source);
    ++n_added;
    // The old entry, which was not good, gives way only now that a good one is at hand. It leaves
    // the list before it is freed, so the list holds no dangling pointer.
    if (old_sig) {
      smartlist_remove(target_voter->sigs, old_sig);
      document_signature_free(old_sig);
    }
    // A copy is stored because `sigs` keeps its own signatures, and the two objects are freed
    // independently.
    smartlist_add(target_voter->sigs, document_signature_dup(sig));
  } SMARTLIST_FOREACH_END(sig);
  return n_added;
}

// Keeps the text before the first signature line and puts `sigs` in place of everything from there
// to the end.
char *dirvote_replace_signatures(const char *body, const char *sigs)
{
  const char *cut;
  // The prefix is 20 characters long, including its space. It must start the text or follow a
  // newline, so the same words in the middle of a line do not count. For "a\ndirectory-signature
  // x" the search stops at the newline, and the increment keeps that newline in the body: "a\n"
  // stays.
  if (!strncmp(body, "directory-signature ", 20))
    cut = body;
  else if ((cut = strstr(body, "\ndirectory-signature ")))
    ++cut;
  else
    return nullptr;
  std::string out(body, cut);
  out += sigs;
  return zub_strdup(out.c_str());
}
