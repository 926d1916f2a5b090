// The text of our router descriptor and extra-info document: every line in
// its place, both signatures, the upload size limit of the extra-info
// document, and the check that what we wrote parses back.
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "core/or/policies.h"
#include "feature/client/transports.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/zubcert.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/selftest.h"
#include "feature/relay/routermode.h"
#include "feature/stats/geoip_db.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Turned off for good once a document with statistics fails to parse.
bool write_stats_to_extrainfo = true;

// The upload limit less room for the RSA signature block.
constexpr size_t MAX_EXTRAINFO_UPLOAD_SIZE = 50000 - 256;
// A statistics file is fresh when its end time lies within this window.
constexpr time_t STATS_MAX_AGE = 90000;
// Together with the age limit of 25 hours: when now is 1000000, end times from 910000 to 1003600
// are accepted, both ends included.
constexpr time_t STATS_MAX_AHEAD = 3600;

// Used when the consensus gives no value for onion-key-rotation-days.
constexpr int DEFAULT_ONION_KEY_LIFETIME_DAYS = 28;

// Multi-line base64: lines of 64 characters, the last ending with a newline
// too. Empty on failure.
std::string base64_lines(const void *data, size_t len)
{
  // One byte more than the encoded size leaves room for the terminating zero; the resize below
  // cuts the string back to the real length. 32 bytes of data give 44 characters and a newline, so
  // 45.
  std::string out(base64_encode_size(len, BASE64_ENCODE_MULTILINE) + 1, '\0');
  const int n = base64_encode(out.data(), out.size(), data, len, BASE64_ENCODE_MULTILINE);
  if (n < 0)
    return {};
  out.resize(size_t(n));
  return out;
}

std::string iso_time(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

// The PEM block of the public half of `key`; empty on failure.
std::string public_pem(crypto_pk_t *key)
{
  // A null key is answered with an empty string, so callers can pass on a failed decode and test
  // only the result.
  char *s = nullptr;
  size_t len = 0;
  if (!key || crypto_pk_write_public_key_to_string(key, &s, &len) < 0)
    return {};
  // The copy ends at the reported length or at the first zero byte, whichever comes first, so the
  // string holds no stray terminator.
  std::string out(s, strnlen(s, len));
  zub_free(s);
  return out;
}

// A contact or distribution value: as given, or quoted and escaped when it
// would break its line.
std::string one_line(const char *value)
{
  // Descriptors are read line by line, so a raw line break inside a value would let its second
  // half pass for an item of its own.
  return strchr(value, '\n') || strchr(value, '\r') ? escaped(value) : value;
}

// Two things must hold before signing: the certificate carries the master key that issued it, and
// the key it certifies is the one about to sign. Otherwise a reader could not get from the
// document's certificate to its signature.
bool key_chain_matches(const zub_cert_t *cert, const ed25519_keypair_t *signing_keypair)
{
  return cert->signing_key_included && ed25519_pubkey_eq(&cert->signed_key, &signing_keypair->pubkey);
}

// Appends "router-sig-ed25519 " and the signature over the prefix and
// everything before it. False on failure.
bool append_ed25519_signature(std::string &text, const ed25519_keypair_t *signing_keypair)
{
  // The keyword and its space go in before hashing, because the signature covers them as well. The
  // prefix is hashed ahead of the text but does not appear in the document.
  text += "router-sig-ed25519 ";
  uint8_t digest[DIGEST256_LEN];
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
  crypto_digest_add_bytes(d, ROUTER_ED25519_SIG_PREFIX, strlen(ROUTER_ED25519_SIG_PREFIX));
  crypto_digest_add_bytes(d, text.data(), text.size());
  crypto_digest_get_digest(d, reinterpret_cast<char *>(digest), sizeof(digest));
  crypto_digest_free(d);
  ed25519_signature_t sig;
  // On failure the text already ends with a bare keyword. Both callers then give up and drop the
  // text.
  if (ed25519_sign(&sig, digest, sizeof(digest), signing_keypair) < 0)
    return false;
  char buf[ED25519_SIG_BASE64_LEN + 1];
  if (ed25519_signature_to_base64(buf, &sig) < 0)
    return false;
  text += buf;
  text += "\n";
  return true;
}

// The lines of the two onion-key cross-certificates. False on failure.
bool append_crosscerts(std::string &text, const routerinfo_t *router, const crypto_pk_t *tap_key,
                       const curve25519_keypair_t *ntor_keypair)
{
  // The master key is taken from the signing-key certificate without a null check, so this may be
  // called only for a router that has one; the caller's emit_ed_sigs condition sees to that.
  const ed25519_public_key_t *master = &router->cache_info.signing_key_cert->signing_key;
  int len = 0;
  uint8_t *tap_cc = make_tap_onion_key_crosscert(tap_key, master, router->identity_pkey, &len);
  if (!tap_cc) {
    log_warn(LD_BUG, "make_tap_onion_key_crosscert failed!");
    return false;
  }
  // The raw certificate is released right after encoding, before the result is tested, so the
  // error path has nothing to free. The ntor part below does the same.
  const std::string tap_b64 = base64_lines(tap_cc, size_t(len));
  zub_free(tap_cc);
  if (tap_b64.empty()) {
    log_warn(LD_BUG, "base64_encode(rsa_crosscert) failed!");
    return false;
  }
  text += "onion-key-crosscert\n-----BEGIN CROSSCERT-----\n" + tap_b64 + "-----END CROSSCERT-----\n";

  // Without an ntor pair only the RSA onion key gets its cross-certificate, and that still counts
  // as success.
  if (!ntor_keypair)
    return true;
  // The parameter is in days, held between 1 and 90. The default of 28 gives 2419200 seconds,
  // handed over together with the publication time.
  const time_t lifetime =
      time_t(networkstatus_get_param(nullptr, "onion-key-rotation-days",
                                     DEFAULT_ONION_KEY_LIFETIME_DAYS, 1, 90)) * 86400;
  // A curve25519 public key lacks the sign of the matching Ed25519 point. This bit goes out on the
  // keyword line so that a reader can rebuild the Ed25519 key and check the certificate.
  int sign = 0;
  zub_cert_t *ntor_cc = make_ntor_onion_key_crosscert(ntor_keypair, master,
                                                      router->cache_info.published_on, lifetime,
                                                      &sign);
  if (!ntor_cc) {
    log_warn(LD_BUG, "make_ntor_onion_key_crosscert failed!");
    return false;
  }
  const std::string ntor_b64 = base64_lines(ntor_cc->encoded, ntor_cc->encoded_len);
  zub_cert_free(ntor_cc);
  if (ntor_b64.empty()) {
    log_warn(LD_BUG, "base64_encode(ntor_crosscert) failed!");
    return false;
  }
  text += "ntor-onion-key-crosscert " + std::to_string(sign) +
          "\n-----BEGIN ED25519 CERT-----\n" + ntor_b64 + "-----END ED25519 CERT-----\n";
  return true;
}

// The statistics chunks the options ask for, in the document's order.
void add_statistics(std::vector<std::string> &chunks, const or_options_t *options, time_t now)
{
  // The row order is the order in the document and, read backwards, the order of removal when the
  // document is too large: what stands last is given up first.
  const struct {
    int enabled;
    const char *file;
    const char *keyword;
  } files[] = {
      {options->DirReqStatistics, "stats/dirreq-stats", "dirreq-stats-end"},
      {options->HiddenServiceStatistics, "stats/hidserv-stats", "hidserv-stats-end"},
      {options->EntryStatistics, "stats/entry-stats", "entry-stats-end"},
      {options->CellStatistics, "stats/buffer-stats", "cell-stats-end"},
      {options->ExitPortStatistics, "stats/exit-stats", "exit-stats-end"},
      {options->ConnDirectionStatistics, "stats/conn-stats", "conn-bi-direct"},
  };
  log_info(LD_GENERAL, "Adding stats to extra-info descriptor.");
  for (const auto &f : files) {
    char *contents = nullptr;
    // Only a result of 1 adds a chunk. A missing file and a stale or unreadable one are passed
    // over alike, without a message and without failing the document. A row that is switched off
    // does not touch its file.
    if (f.enabled && load_stats_file(f.file, f.keyword, now, &contents) > 0)
      chunks.emplace_back(contents);
    zub_free(contents);
  }
}

// No separator is put in, so each chunk has to end its own last line.
std::string joined(const std::vector<std::string> &chunks)
{
  std::string out;
  for (const std::string &c : chunks)
    out += c;
  return out;
}

// One attempt at the extra-info document, with or without statistics.
// 0 with the text, -1 on failure; *parse_failed tells a failure of the
// final parse check from the others.
int extrainfo_dump_once(std::string *s_out, extrainfo_t *extrainfo, crypto_pk_t *ident_key,
                        const ed25519_keypair_t *signing_keypair, bool with_stats,
                        bool *parse_failed)
{
  const or_options_t *options = get_options();
  const time_t now = approx_time();
  *parse_failed = false;
  // The Ed25519 parts need both the key pair and the certificate. If either is missing, the
  // document carries the RSA signature alone, which is not an error.
  const zub_cert_t *cert = extrainfo->cache_info.signing_key_cert;
  const bool emit_ed_sigs = signing_keypair && cert;
  if (emit_ed_sigs && !key_chain_matches(cert, signing_keypair)) {
    log_warn(LD_BUG, "Tried to sign a extrainfo descriptor with a mismatched ed25519 key chain %d",
             int(cert->signing_key_included));
    return -1;
  }

  std::string ed_block;
  if (emit_ed_sigs) {
    const std::string b64 = base64_lines(cert->encoded, cert->encoded_len);
    if (b64.empty()) {
      log_warn(LD_BUG, "Couldn't base64-encode signing key certificate!");
      return -1;
    }
    ed_block = "identity-ed25519\n-----BEGIN ED25519 CERT-----\n" + b64 +
               "-----END ED25519 CERT-----\n";
  }
  char identity[HEX_DIGEST_LEN + 1];
  base16_encode(identity, sizeof(identity), extrainfo->cache_info.identity_digest, DIGEST_LEN);
  // May be null, in which case the document simply has no bandwidth lines.
  char *bandwidth = rep_hist_get_bandwidth_lines();
  std::vector<std::string> chunks;
  // The required lines and the bandwidth history form one chunk, since the size loop below may
  // remove any chunk but the first.
  chunks.push_back(std::string("extra-info ") + extrainfo->nickname + " " + identity + "\n" +
                   ed_block + "published " + iso_time(extrainfo->cache_info.published_on) +
                   "\n" + (bandwidth ? bandwidth : ""));
  zub_free(bandwidth);
  std::string geoip;
  // One line for each address family whose database is loaded. Both share a chunk, so they stay or
  // go together.
  for (const auto &[family, keyword] : {std::pair{AF_INET, "geoip-db-digest "},
                                        std::pair{AF_INET6, "geoip6-db-digest "}})
    if (geoip_db_is_loaded(sa_family_t(family)))
      geoip += keyword + std::string(geoip_db_digest(sa_family_t(family))) + "\n";
  if (!geoip.empty())
    chunks.push_back(geoip);

  // with_stats covers the statistics files and the bridge statistics further down. The padding and
  // transport lines follow their own options and are written even on the attempt without
  // statistics.
  if (options->ExtraInfoStatistics && with_stats)
    add_statistics(chunks, options, now);
  if (options->PaddingStatistics) {
    if (char *padding = rep_hist_get_padding_count_lines()) {
      chunks.emplace_back(padding);
      zub_free(padding);
    }
  }
  if (options->ServerTransportPlugin) {
    if (char *pt = pt_get_extra_info_descriptor_string()) {
      chunks.emplace_back(pt);
      zub_free(pt);
    }
  }
  if (should_record_bridge_info(options) && with_stats)
    if (const char *bridge_stats = geoip_get_bridge_stats_extrainfo(now))
      chunks.emplace_back(bridge_stats);

  // Statistics chunks go, last first, until the document fits the upload
  // limit; the first chunk must stay.
  std::string text;
  while (true) {
    // The text is built anew on each turn because the Ed25519 signature covers all of it: once a
    // chunk is gone, the earlier signature no longer fits.
    text = joined(chunks);
    if (emit_ed_sigs && !append_ed25519_signature(text, signing_keypair)) {
      log_warn(LD_BUG, "Couldn't sign extra-info descriptor.");
      return -1;
    }
    text += "router-signature\n";
    // The size is taken with the Ed25519 signature in place but before the RSA signature, for
    // which 256 bytes are held back. A text of 49800 bytes is thus too long already, as the limit
    // is 49744.
    if (text.size() <= MAX_EXTRAINFO_UPLOAD_SIZE)
      break;
    if (chunks.size() <= 1) {
      log_warn(LD_BUG,
               "We just generated an extra-info descriptors that exceeds the 50 KB upload limit.");
      return -1;
    }
    log_warn(LD_GENERAL, "We just generated an extra-info descriptor with statistics that "
                         "exceeds the 50 KB upload limit. Removing last added statistics.");
    chunks.pop_back();
  }

  char digest[DIGEST_LEN];
  char *sig = nullptr;
  // The hash is taken after the "router-signature" line is in place. The signing call sits in the
  // second half of the condition, so it runs only on a digest that was really computed.
  if (router_get_extrainfo_hash(text.c_str(), text.size(), digest) < 0 ||
      !(sig = router_get_dirobj_signature(digest, DIGEST_LEN, ident_key))) {
    log_warn(LD_GENERAL, "Could not append signature to extra-info descriptor.");
    return -1;
  }
  text += sig;
  zub_free(sig);

  // The check opens the RSA signature with our key too.
  auto *signer = zub_new_zero<routerinfo_t>();
  // The duplicate lets routerinfo_free release the whole entry below without touching the caller's
  // key.
  signer->identity_pkey = crypto_pk_dup_key(ident_key);
  digestmap_t *map = digestmap_new();
  digestmap_set(map, extrainfo->cache_info.identity_digest, signer);
  extrainfo_t *parsed =
      extrainfo_parse_entry_from_string(text.c_str(), text.c_str() + text.size(), 0, map, nullptr);
  // The null argument leaves the map's values alone, so the one entry is freed separately on the
  // next line. Neither may go before the parser is done with them.
  digestmap_free(map, nullptr);
  routerinfo_free(signer);
  // The one failure that sets the flag. It tells extrainfo_dump_to_string that another try without
  // statistics may help, which an encoding or signing error would not justify.
  if (!parsed) {
    *parse_failed = true;
    return -1;
  }
  extrainfo_free(parsed);
  *s_out = std::move(text);
  return 0;
}

}  // namespace

// Returns an allocated string that the caller frees, or null on any failure. Items are added in
// document order, then the Ed25519 signature over all of them, then the RSA signature over that
// too, and the result is parsed once before it is handed out.
char *router_dump_router_to_string(routerinfo_t *router, const crypto_pk_t *ident_key,
                                   const crypto_pk_t *tap_key,
                                   const curve25519_keypair_t *ntor_keypair,
                                   const ed25519_keypair_t *signing_keypair)
{
  const or_options_t *options = get_options();
  // The document names identity_pkey as its signing key, so a signature made with any other key
  // would not verify.
  if (!crypto_pk_eq_keys(ident_key, router->identity_pkey)) {
    log_warn(LD_BUG, "Tried to sign a router with a private key that didn't match router's "
                     "public key!");
    return nullptr;
  }
  const zub_cert_t *cert = router->cache_info.signing_key_cert;
  const bool emit_ed_sigs = signing_keypair && cert;
  if (emit_ed_sigs && !key_chain_matches(cert, signing_keypair)) {
    log_warn(LD_BUG, "Tried to sign a router descriptor with a mismatched ed25519 key chain %d",
             int(cert->signing_key_included));
    return nullptr;
  }

  // A directory port we decide not to advertise is written as 0, the same as having none. With an
  // OR port of 9001 the line then ends in "9001 0 0"; the middle number is a constant.
  const int dir_port =
      decide_to_advertise_dir_impl(options, router->dir_port, 0) ? router->dir_port : 0;
  std::string text = std::string("router ") + router->nickname + " " + fmt_addr32(router->addr) +
                     " " + std::to_string(router->or_port) + " 0 " + std::to_string(dir_port) +
                     "\n";
  if (emit_ed_sigs) {
    const std::string b64 = base64_lines(cert->encoded, cert->encoded_len);
    if (b64.empty()) {
      log_warn(LD_BUG, "Couldn't base64-encode signing key certificate!");
      return nullptr;
    }
    char master[ED25519_BASE64_LEN + 1];
    if (ed25519_public_to_base64(master, &cert->signing_key) < 0) {
      log_err(LD_BUG, "Couldn't base64-encode identity key\n");
      return nullptr;
    }
    text += "identity-ed25519\n-----BEGIN ED25519 CERT-----\n" + b64 +
            "-----END ED25519 CERT-----\nmaster-key-ed25519 " + master + "\n";
  }
  // Both a port and a real IPv6 address are needed; with just one of them the line is left out.
  if (router->ipv6_orport && zub_addr_family(&router->ipv6_addr) == AF_INET6) {
    const std::string line = std::string("or-address ") + fmt_and_decorate_addr(&router->ipv6_addr) +
                             ":" + std::to_string(router->ipv6_orport);
    log_debug(LD_OR, "My or-address line is <%s>", line.c_str());
    text += line + "\n";
  }
  text += std::string("platform ") + (router->platform ? router->platform : "") + "\n";
  if (router->protocol_list)
    text += std::string("proto ") + router->protocol_list + "\n";
  text += "published " + iso_time(router->cache_info.published_on) + "\n";
  char fingerprint[FINGERPRINT_LEN + 1];
  // The last argument asks for the fingerprint in spaced groups, whereas router_write_fingerprint
  // passes 0 for the unbroken form.
  if (crypto_pk_get_fingerprint(router->identity_pkey, fingerprint, 1) < 0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return nullptr;
  }
  text += std::string("fingerprint ") + fingerprint + "\n";
  text += "uptime " + std::to_string(get_uptime()) + "\n";
  text += "bandwidth " + std::to_string(router->bandwidthrate) + " " +
          std::to_string(router->bandwidthburst) + " " +
          std::to_string(router->bandwidthcapacity) + "\n";
  // An all-zero digest stands for "no extra-info document" and drops the line. The SHA-256 digest
  // is optional on top of that and is not written without the first one.
  if (!safe_mem_is_zero(router->cache_info.extra_info_digest, DIGEST_LEN)) {
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), router->cache_info.extra_info_digest, DIGEST_LEN);
    text += std::string("extra-info-digest ") + hex;
    if (!safe_mem_is_zero(router->cache_info.extra_info_digest256, DIGEST256_LEN)) {
      char d256[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(d256, router->cache_info.extra_info_digest256);
      text += std::string(" ") + d256;
    }
    text += "\n";
  }
  if (options->DownloadExtraInfo || options->V3AuthoritativeDir)
    text += "caches-extra-info\n";

  // The router entry keeps this key in encoded form, so it is decoded just to be written out as
  // PEM. If decoding fails, public_pem turns the null into an empty string and the test below
  // catches it.
  crypto_pk_t *onion = router_get_rsa_onion_pkey(router->onion_pkey, router->onion_pkey_len);
  const std::string onion_pem = public_pem(onion);
  crypto_pk_free(onion);
  if (onion_pem.empty()) {
    log_warn(LD_BUG, "write onion_pkey to string failed!");
    return nullptr;
  }
  text += "onion-key\n" + onion_pem;
  const std::string identity_pem = public_pem(router->identity_pkey);
  if (identity_pem.empty()) {
    log_warn(LD_BUG, "write identity_pkey to string failed!");
    return nullptr;
  }
  text += "signing-key\n" + identity_pem;
  // The cross-certificates bind the onion keys to the Ed25519 identity, so
  // they come only with it.
  if (emit_ed_sigs && tap_key && !append_crosscerts(text, router, tap_key, ntor_keypair))
    return nullptr;

  if (router->declared_family && smartlist_len(router->declared_family)) {
    char *family = smartlist_join_strings(router->declared_family, " ", 0, nullptr);
    text += std::string("family ") + family + "\n";
    zub_free(family);
  }
  if (we_are_hibernating())
    text += "hibernating 1\n";
  text += "hidden-service-dir\n";
  if (options->ContactInfo && *options->ContactInfo)
    text += "contact " + one_line(options->ContactInfo) + "\n";
  if (options->BridgeRelay) {
    // An unset and an empty option both come out as "any", so a bridge states a value either way.
    const char *d = options->BridgeDistribution;
    text += "bridge-distribution-request " + (d && *d ? one_line(d) : std::string("any")) + "\n";
  }
  if (!router->onion_curve25519_pkey) {
    log_err(LD_BUG, "A relay must have an ntor onion key");
    return nullptr;
  }
  // The 32-byte key fits on one base64 line, so the newline that the helper appends also ends this
  // item.
  text += "ntor-onion-key " + base64_lines(router->onion_curve25519_pkey->public_key,
                                           CURVE25519_PUBKEY_LEN);

  if (router->exit_policy && smartlist_len(router->exit_policy)) {
    char *policy = router_dump_exit_policy_to_string(router, 1, 0);
    if (!policy)
      return nullptr;
    text += std::string(policy) + "\n";
    zub_free(policy);
  } else {
    // A missing or empty policy is spelled out as refusing everything, so the descriptor does not
    // leave it open.
    text += "reject *:*\n";
  }
  if (router->ipv6_exit_policy) {
    char *p6 = write_short_policy(router->ipv6_exit_policy);
    // This summary refuses every port, and leaving the line out says the same, so it is not
    // written.
    if (p6 && strcmp(p6, "reject 1-65535"))
      text += std::string("ipv6-policy ") + p6 + "\n";
    zub_free(p6);
  }
  if (decide_to_advertise_dir_impl(options, 0, router->supports_tunnelled_dir_requests))
    text += "tunnelled-dir-server\n";

  // Item lines have to be added above this point: the signature covers what stands before it, and
  // text put in later would be outside it.
  if (emit_ed_sigs && !append_ed25519_signature(text, signing_keypair)) {
    log_warn(LD_BUG, "Couldn't sign router descriptor");
    return nullptr;
  }
  text += "router-signature\n";
  char digest[DIGEST_LEN];
  // The digest takes in the Ed25519 signature and the "router-signature" line, so the RSA
  // signature must be made last.
  if (crypto_digest(digest, text.data(), text.size()) < 0)
    return nullptr;
  char *sig = router_get_dirobj_signature(digest, DIGEST_LEN, ident_key);
  if (!sig) {
    log_warn(LD_BUG, "Couldn't sign router descriptor");
    return nullptr;
  }
  text += sig;
  zub_free(sig);
  text += "\n";

  // A rehearsal of what a receiver does. The parsed copy is thrown away, and the text leaves this
  // function only if the parser accepted it.
  routerinfo_t *parsed = router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr,
                                                        nullptr);
  if (!parsed) {
    log_err(LD_BUG, "We just generated a router descriptor we can't parse.");
    log_err(LD_BUG, "Descriptor was: <<%s>>", text.c_str());
    return nullptr;
  }
  routerinfo_free(parsed);
  return zub_strdup(text.c_str());
}

// On success *s_out is an allocated string for the caller to free; on failure it is null and the
// result is -1.
int extrainfo_dump_to_string(char **s_out, extrainfo_t *extrainfo, crypto_pk_t *ident_key,
                             const ed25519_keypair_t *signing_keypair)
{
  *s_out = nullptr;
  std::string text;
  bool parse_failed = false;
  // Remembers what this attempt was made with, since the shared flag may be switched off further
  // down.
  const bool with_stats = write_stats_to_extrainfo;
  if (extrainfo_dump_once(&text, extrainfo, ident_key, signing_keypair, with_stats,
                          &parse_failed) == 0) {
    *s_out = zub_strdup(text.c_str());
    return 0;
  }
  // Size, encoding and signing failures end here. Trying again without statistics is kept for text
  // that did not parse.
  if (!parse_failed)
    return -1;
  if (with_stats) {
    log_warn(LD_GENERAL, "We just generated an extra-info descriptor with statistics that we "
                         "can't parse. Not adding statistics to this or any future extra-info "
                         "descriptors.");
    write_stats_to_extrainfo = false;
    // This goes one level deep at most: the flag is off now, so the second attempt has with_stats
    // false, and another parse failure falls through to the message below.
    return extrainfo_dump_to_string(s_out, extrainfo, ident_key, signing_keypair);
  }
  log_warn(LD_BUG, "We just generated an extrainfo descriptor we can't parse.");
  return -1;
}

// Returns 1 with an allocated copy in *out, 0 when the file is missing or empty, and -1 otherwise,
// which includes a file whose last record is stale or malformed. *out is null unless the result is
// 1.
int load_stats_file(const char *filename, const char *end_line, time_t now, char **out)
{
  *out = nullptr;
  char *fname = get_datadir_fname(filename);
  int r = -1;
  switch (file_status(fname)) {
    case FN_NOENT:
    case FN_EMPTY:
      r = 0;
      break;
    case FN_FILE: {
      char *contents = read_file_to_str(fname, 0, nullptr);
      const char *start = contents ? strstr(contents, end_line) : nullptr;
      const size_t key_len = strlen(end_line);
      if (start) {
        // A file may hold several records. The search moves on to the last one, starting a
        // character later each time so as not to find the same match again; the text before it is
        // not used.
        while (const char *later = strstr(start + 1, end_line))
          start = later;
        time_t written = 0;
        // Makes sure the keyword, a separator, the whole time and one more character are there
        // before they are cut out. For "dirreq-stats-end" that is 16 + 1 + 19 + 1, at least 37
        // characters.
        if (strlen(start) >= key_len + 1 + ISO_TIME_LEN + 1) {
          const std::string when(start + key_len + 1, ISO_TIME_LEN);
          // A time that does not parse or lies outside the window leaves r at -1 and *out null, so
          // old figures are not published as current.
          if (parse_iso_time(when.c_str(), &written) == 0 && written >= now - STATS_MAX_AGE &&
              written <= now + STATS_MAX_AHEAD) {
            *out = zub_strdup(start);
            r = 1;
          }
        }
      }
      zub_free(contents);
      break;
    }
    // A directory or a file error keeps the initial -1.
    default:
      break;
  }
  zub_free(fname);
  return r;
}

// Within the module the switch only goes from on to off, so a test that set off the fallback would
// otherwise change the documents of the tests after it.
void router_write_reset_for_test(void)
{
  write_stats_to_extrainfo = true;
}
