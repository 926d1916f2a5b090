// Deciding whether a consensus carries enough good authority signatures.

#include <cstdio>
#include <cstring>
#include <string>

#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

int networkstatus_check_document_signature(const networkstatus_t *consensus,
                                           document_signature_t *sig,
                                           const authority_cert_t *cert)
{
  char key_digest[DIGEST_LEN];
  if (crypto_pk_get_digest(cert->signing_key, key_digest) < 0)
    return -1;
  if (!zub_memeq(sig->signing_key_digest, key_digest, DIGEST_LEN) ||
      !zub_memeq(sig->identity_digest, cert->cache_info.identity_digest, DIGEST_LEN))
    return -1;

  if (authority_cert_is_blacklisted(cert)) {
    log_warn(LD_DIR, "Ignoring a consensus signature made with deprecated signing key %s",
             hex_str(cert->signing_key_digest, DIGEST_LEN));
    sig->bad_signature = 1;
    return 0;
  }

  // Only the digests the record keeps can be compared; a signature under any
  // other algorithm is never good, and needs no RSA operation to say so.
  size_t dlen = 0;
  if (sig->alg == DIGEST_SHA1)
    dlen = DIGEST_LEN;
  else if (sig->alg == DIGEST_SHA256)
    dlen = DIGEST256_LEN;
  const size_t keysize = crypto_pk_keysize(cert->signing_key);
  bool good = false;
  if (dlen && sig->signature && sig->signature_len > 0 && size_t(sig->signature_len) <= keysize) {
    std::string recovered(keysize, '\0');
    int r = crypto_pk_public_checksig(cert->signing_key, recovered.data(), keysize,
                                      sig->signature, size_t(sig->signature_len));
    // Authorities sign exactly the digest; longer data that merely begins
    // with it signs something else.
    good = r == int(dlen) && zub_memeq(recovered.data(), consensus->digests.d[sig->alg], dlen);
  }
  if (good) {
    sig->good_signature = 1;
  } else {
    log_warn(LD_DIR, "Got a bad signature on a networkstatus vote");
    sig->bad_signature = 1;
  }
  return 0;
}

namespace {

std::string join_nicknames(smartlist_t *voters)
{
  std::string out;
  SMARTLIST_FOREACH(voters, networkstatus_voter_info_t *, v, {
    if (!out.empty())
      out += ' ';
    out += v->nickname ? v->nickname : "";
  });
  return out;
}

}  // namespace

int networkstatus_check_consensus_signature(networkstatus_t *consensus, int warn)
{
  zub_require(consensus->type == NS_TYPE_CONSENSUS);
  const time_t now = approx_time();
  int n_good = 0, n_missing_key = 0, n_dl_failed_key = 0, n_bad = 0, n_unknown = 0,
      n_no_signature = 0;
  const int n_v3_authorities = get_n_authorities(V3_DIRINFO);
  const int n_required = n_v3_authorities / 2 + 1;
  smartlist_t *list_good = smartlist_new();
  smartlist_t *list_no_signature = smartlist_new();
  smartlist_t *need_certs_from = smartlist_new();
  smartlist_t *unrecognized = smartlist_new();
  smartlist_t *missing_authorities = smartlist_new();

  SMARTLIST_FOREACH_BEGIN (consensus->voters, networkstatus_voter_info_t *, voter) {
    int good_here = 0, bad_here = 0, unknown_here = 0, missing_key_here = 0, dl_failed_key_here = 0;
    SMARTLIST_FOREACH_BEGIN (voter->sigs, document_signature_t *, sig) {
      if (!sig->good_signature && !sig->bad_signature && sig->signature) {
        zub_require(zub_memeq(sig->identity_digest, voter->identity_digest, DIGEST_LEN));
        dir_server_t *ds = trusteddirserver_get_by_v3_auth_digest(sig->identity_digest);
        authority_cert_t *cert =
            authority_cert_get_by_digests(sig->identity_digest, sig->signing_key_digest);
        if (!ds) {
          ++unknown_here;
          continue;
        }
        if (!cert || cert->expires < now ||
            networkstatus_check_document_signature(consensus, sig, cert) < 0) {
          ++missing_key_here;
          if (authority_cert_dl_looks_uncertain(sig->identity_digest))
            ++dl_failed_key_here;
          continue;
        }
      }
      if (sig->good_signature)
        ++good_here;
      else if (sig->bad_signature)
        ++bad_here;
    } SMARTLIST_FOREACH_END(sig);

    if (good_here) {
      ++n_good;
      smartlist_add(list_good, voter);
    } else if (bad_here) {
      ++n_bad;
    } else if (missing_key_here) {
      ++n_missing_key;
      if (dl_failed_key_here)
        ++n_dl_failed_key;
    } else if (unknown_here) {
      ++n_unknown;
    } else {
      ++n_no_signature;
      smartlist_add(list_no_signature, voter);
    }
    if (missing_key_here)
      smartlist_add(need_certs_from, voter);
    if (unknown_here)
      smartlist_add(unrecognized, voter);
  } SMARTLIST_FOREACH_END(voter);

  SMARTLIST_FOREACH(router_get_trusted_dir_servers_mutable(), dir_server_t *, ds, {
    if ((ds->type & V3_DIRINFO) && !networkstatus_get_voter_by_id(consensus, ds->v3_identity_digest))
      smartlist_add(missing_authorities, ds);
  });

  if (warn >= 0) {
    int severity;
    if (warn > 1 || n_good + n_missing_key - n_dl_failed_key < n_required)
      severity = LOG_WARN;
    else
      severity = LOG_INFO;
    SMARTLIST_FOREACH(unrecognized, networkstatus_voter_info_t *, v,
                      log_fn(severity, LD_DIR,
                             "Consensus includes unrecognized authority '%s' at %s:%d (contact "
                             "%s; identity %s)",
                             v->nickname, v->address, int(v->dir_port),
                             v->contact ? v->contact : "n/a",
                             hex_str(v->identity_digest, DIGEST_LEN)));
    SMARTLIST_FOREACH(need_certs_from, networkstatus_voter_info_t *, v,
                      log_fn(severity, LD_DIR,
                             "Looks like we need to download a new certificate from authority "
                             "'%s' at %s:%d (contact %s; identity %s)",
                             v->nickname, v->address, int(v->dir_port),
                             v->contact ? v->contact : "n/a",
                             hex_str(v->identity_digest, DIGEST_LEN)));
    SMARTLIST_FOREACH(missing_authorities, dir_server_t *, ds,
                      log_fn(severity, LD_DIR,
                             "Consensus does not include configured authority '%s' at %s:%d "
                             "(identity %s)",
                             ds->nickname ? ds->nickname : "", ds->address ? ds->address : "",
                             int(ds->dir_port), hex_str(ds->v3_identity_digest, DIGEST_LEN)));

    char buf[128];
    std::string msg;
    {
      const std::string good = join_nicknames(list_good);
      char *head = nullptr;
      zub_asprintf(&head,
                   "A consensus needs %d good signatures from recognized authorities for us to "
                   "accept it. This %s one has %d (%s).",
                   n_required, networkstatus_get_flavor_name(consensus->flavor), n_good,
                   good.c_str());
      msg = head;
      zub_free(head);
    }
    if (n_no_signature) {
      snprintf(buf, sizeof(buf), "%d", n_no_signature);
      msg += std::string(" ") + buf + " (" + join_nicknames(list_no_signature) +
             ") of the authorities we know didn't sign it.";
    }
    if (n_unknown) {
      snprintf(buf, sizeof(buf), " It has %d signatures from authorities we don't recognize.",
               n_unknown);
      msg += buf;
    }
    if (n_bad) {
      snprintf(buf, sizeof(buf), " %d of the signatures on it didn't verify correctly.", n_bad);
      msg += buf;
    }
    if (n_missing_key) {
      char b2[128];
      snprintf(b2, sizeof(b2),
               " We were unable to check %d of the signatures, because we were missing the keys.",
               n_missing_key);
      msg += b2;
    }
    log_fn(severity, LD_DIR, "%s", msg.c_str());
  }

  smartlist_free(list_good);
  smartlist_free(list_no_signature);
  smartlist_free(need_certs_from);
  smartlist_free(unrecognized);
  smartlist_free(missing_authorities);

  if (n_good < n_required)
    return n_good + n_missing_key >= n_required ? -1 : -2;
  return n_good == n_v3_authorities ? 1 : 0;
}
