// Signed stretches of directory documents, their digests, and the RSA
// signature blocks that close them.

#include "feature/nodelist/routerparse.h"

#include <cstring>

#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/parsecommon.h"
#include "feature/nodelist/routerparse_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"

namespace {
// Finds the part of a directory document that its signature covers, digests it, and checks or
// makes the RSA signature block that closes it. The digest functions share one search,
// router_get_hash_impl_helper, and pass it their own markers, end character and log level.
// Checking and signing take a finished digest, so the caller computes that first. Beside these
// stand a small cache that turns date texts into times, a reader for shared-random lines, and the
// process-wide hook table through which the parsers reach higher layers.
routerparse_hooks_t hooks;
}  // namespace

routerparse_hooks_t *routerparse_hooks(void)
{
  return &hooks;
}

void routerparse_hooks_reset(void)
{
  // Assigning a fresh table drops every installed hook but keeps the object's address, so pointers
  // from routerparse_hooks() stay valid.
  hooks = routerparse_hooks_t{};
}

int router_get_hash_impl_helper(const char *s, size_t s_len, const char *start_str,
                                const char *end_str, char end_c, int log_severity,
                                const char **start_out, const char **end_out)
{
  const char *eos = s + s_len;
  const char *start = static_cast<const char *>(zub_memstr(s, s_len, start_str));
  if (!start) {
    log_fn(log_severity, LD_DIR, "couldn't find start of hashed material \"%s\"", start_str);
    return -1;
  }
  // Only the first occurrence counts: a later one at a line start does not
  // rescue a document whose first mention sits inside another line.
  if (start != s && start[-1] != '\n') {
    log_fn(log_severity, LD_DIR, "first occurrence of \"%s\" is not at the start of a line",
           start_str);
    return -1;
  }
  // The end marker is looked for only behind the start marker, so the two cannot overlap. All
  // searches are bounded by s_len, so the text needs no NUL.
  const char *after_start = start + strlen(start_str);
  const char *end =
      static_cast<const char *>(zub_memstr(after_start, size_t(eos - after_start), end_str));
  if (!end) {
    log_fn(log_severity, LD_DIR, "couldn't find end of hashed material \"%s\"", end_str);
    return -1;
  }
  const char *after_end = end + strlen(end_str);
  // The end character belongs to the stretch. With '\n' it runs through the newline that closes
  // the "router-signature" line; with ' ' it stops right after the space in "directory-signature
  // ".
  end = static_cast<const char *>(memchr(after_end, end_c, size_t(eos - after_end)));
  if (!end) {
    log_fn(log_severity, LD_DIR, "couldn't find EOL");
    return -1;
  }
  *start_out = start;
  *end_out = end + 1;
  return 0;
}

namespace {

// Tests the shape only, so a month of 99 passes. The chain stops at the first mismatch and thus
// never reads past the NUL of a shorter text.
bool iso_date_is_plain(const char *d, char end)
{
  // A byte below '0' wraps to a huge unsigned value, so the one comparison rejects both sides of
  // the digit range.
  const auto digit = [d](int i) { return unsigned(uint8_t(d[i])) - '0' <= 9; };
  return digit(0) && digit(1) && digit(2) && digit(3) && d[4] == '-' && digit(5) && digit(6) &&
         d[7] == '-' && digit(8) && digit(9) && d[10] == end;
}

// Seconds into the day of a "DD:DD:DD" clock in range; -1 for any other.
long iso_clock_seconds(const char *c)
{
  const auto digit = [c](int i) { return unsigned(uint8_t(c[i])) - '0' <= 9; };
  if (!(digit(0) && digit(1) && c[2] == ':' && digit(3) && digit(4) && c[5] == ':' &&
        digit(6) && digit(7) && !c[8]))
    return -1;
  const auto num = [c](int i) { return unsigned(c[i] - '0') * 10 + unsigned(c[i + 1] - '0'); };
  const unsigned h = num(0), m = num(3), s = num(6);
  // Second 60 is let in for leap seconds: "23:59:60" gives 86400, and "01:02:03" gives 3723.
  if (h > 23 || m > 59 || s > 60)
    return -1;
  return long(h * 3600 + m * 60 + s);
}

}  // namespace

// False leaves *out alone and covers both a day not remembered and a clock that does not parse, so
// it does not by itself mean that the date is bad.
bool iso_day_cache_t::find(const char *date, char date_end, const char *clock, time_t *out) const
{
  for (int i = 0; i < n_days_; ++i) {
    // A remembered date has the usual shape, so an equal one has too; the
    // bytes are compared in order, so a shorter text stops at its NUL.
    const char *d = days_[i].date;
    int k = 0;
    while (k < 10 && date[k] == d[k])
      ++k;
    if (k < 10 || date[10] != date_end)
      continue;
    // Without a separate clock text the clock follows in the same string, after ten date
    // characters and one separator, as in "2024-05-06 01:02:03". It must end in a NUL there.
    const long secs = iso_clock_seconds(clock ? clock : date + 11);
    if (secs < 0)
      return false;
    *out = days_[i].midnight + secs;
    return true;
  }
  return false;
}

// The caller must pass the time that date and clock really stand for: midnight is derived from t
// unchecked, so for "01:02:03" it is t - 3723, and later lookups of that day build on it.
void iso_day_cache_t::remember(const char *date, char date_end, const char *clock, time_t t)
{
  if (!iso_date_is_plain(date, date_end))
    return;
  const long secs = iso_clock_seconds(clock ? clock : date + 11);
  if (secs < 0)
    return;
  day_t &d = days_[next_day_];
  memcpy(d.date, date, sizeof(d.date));
  d.midnight = t - secs;
  // The two slots take turns, so a third day overwrites the first. The count goes 0, 1, 2 and then
  // stays.
  next_day_ ^= 1;
  n_days_ = n_days_ < 2 ? n_days_ + 1 : 2;
}

int router_get_hash_impl(const char *s, size_t s_len, char *digest, const char *start_str,
                         const char *end_str)
{
  const char *start, *end;
  if (router_get_hash_impl_helper(s, s_len, start_str, end_str, '\n', LOG_WARN, &start, &end) <
      0)
    return -1;
  // The end pointer lies one past the final newline, so that newline is hashed too. The stretch is
  // hashed in place, without a copy.
  if (crypto_digest(digest, start, size_t(end - start)) < 0) {
    log_warn(LD_BUG, "couldn't compute digest");
    return -1;
  }
  return 0;
}

int router_get_router_hash(const char *s, size_t s_len, char *digest)
{
  // The space in "router " keeps the search from stopping at words such as "router-signature"; the
  // newline in the end marker ties that keyword to the start of a line.
  return router_get_hash_impl(s, s_len, digest, "router ", "\nrouter-signature");
}

int router_get_extrainfo_hash(const char *s, size_t s_len, char *digest)
{
  return router_get_hash_impl(s, s_len, digest, "extra-info", "\nrouter-signature");
}

int router_get_networkstatus_v3_signed_boundaries(const char *s, const char **start_out,
                                                  const char **end_out)
{
  // Logs at info level because router_get_networkstatus_v3_sha3_as_signed can do without the
  // stretch; router_get_networkstatus_v3_hashes_len cannot, and warns.
  return router_get_hash_impl_helper(s, strlen(s), "network-status-version",
                                     "\ndirectory-signature", ' ', LOG_INFO, start_out, end_out);
}

int router_get_networkstatus_v3_hashes(const char *s, common_digests_t *digests)
{
  return router_get_networkstatus_v3_hashes_len(s, strlen(s), digests);
}

int router_get_networkstatus_v3_hashes_len(const char *s, size_t len, common_digests_t *digests)
{
  const char *start, *end;
  if (router_get_hash_impl_helper(s, len, "network-status-version", "\ndirectory-signature", ' ',
                                  LOG_WARN, &start, &end) < 0)
    return -1;
  if (crypto_common_digests(digests, start, size_t(end - start)) < 0) {
    log_warn(LD_BUG, "couldn't compute digests");
    return -1;
  }
  return 0;
}

int router_get_networkstatus_v3_sha3_as_signed(uint8_t *digest_out, const char *s)
{
  const char *start, *end;
  // A text without the markers is hashed whole, up to its NUL, so this step does not fail for want
  // of a signature.
  if (router_get_networkstatus_v3_signed_boundaries(s, &start, &end) < 0) {
    start = s;
    end = s + strlen(s);
  }
  return crypto_digest256(reinterpret_cast<char *>(digest_out), start, size_t(end - start),
                          DIGEST_SHA3_256);
}

int check_signature_token(const char *digest, const directory_token_t *tok, crypto_pk_t *pkey,
                          int flags, const char *doctype)
{
  zub_require(pkey);
  zub_require(tok);
  if (!(flags & SIGNATURE_ANY_OBJECT_TYPE) &&
      (!tok->object_type || strcmp(tok->object_type, "SIGNATURE"))) {
    log_warn(LD_DIR, "Bad object type on %s signature", doctype);
    return -1;
  }
  const size_t keysize = crypto_pk_keysize(pkey);
  char *signed_digest = static_cast<char *>(zub_malloc(keysize));
  // Signers sign exactly the digest: anything longer that merely begins
  // with it is no signature of this document.
  int r = -1;
  // A token without an object leaves r at -1 and is refused below as an invalid signature.
  if (tok->object_body)
    r = crypto_pk_public_checksig(pkey, signed_digest, keysize, tok->object_body,
                                  tok->object_size);
  int result = 0;
  // On success r is the number of bytes recovered from the signature, which must be exactly 20
  // before the contents are compared.
  if (r != DIGEST_LEN) {
    log_warn(LD_DIR, "Error reading %s: invalid signature.", doctype);
    result = -1;
  } else if (!zub_memeq(signed_digest, digest, DIGEST_LEN)) {
    log_warn(LD_DIR, "Error reading %s: signature does not match.", doctype);
    result = -1;
  }
  zub_free(signed_digest);
  return result;
}

char *router_get_dirobj_signature(const char *digest, size_t digest_len,
                                  const crypto_pk_t *private_key)
{
  static const char BEGIN[] = "-----BEGIN SIGNATURE-----\n";
  static const char END[] = "-----END SIGNATURE-----\n";
  const size_t keysize = crypto_pk_keysize(private_key);
  char *signature = static_cast<char *>(zub_malloc(keysize));
  char *buf = nullptr;
  const char *failure = nullptr;
  // Declared up here because C++ forbids a goto past an initialised variable in the same scope;
  // the braces around n further down serve the same rule.
  size_t buf_len = 0, len = 0;
  int siglen = crypto_pk_private_sign(private_key, signature, keysize, digest, digest_len);
  if (siglen < 0) {
    failure = "Couldn't sign digest.";
    goto err;
  }
  // Base64 grows data by about a third plus line ends, so doubling leaves room: a 128-byte
  // signature gets 320 bytes, while the block needs 26 + about 175 + 24 + 1.
  buf_len = size_t(siglen) * 2 + 64;
  buf = static_cast<char *>(zub_malloc(buf_len));
  if (sizeof(BEGIN) > buf_len) {
    failure = "tried to exceed string length.";
    goto err;
  }
  memcpy(buf, BEGIN, sizeof(BEGIN));
  // The copied NUL is not counted, so the base64 text starts on top of it.
  len = sizeof(BEGIN) - 1;
  {
    int n = base64_encode(buf + len, buf_len - len, signature, size_t(siglen),
                          BASE64_ENCODE_MULTILINE);
    if (n < 0) {
      failure = "couldn't base64-encode signature";
      goto err;
    }
    len += size_t(n);
  }
  // sizeof(END) counts the closing NUL, so passing this test means the finished string fits with
  // its terminator.
  if (len + sizeof(END) > buf_len) {
    failure = "tried to exceed string length.";
    goto err;
  }
  memcpy(buf + len, END, sizeof(END));
  zub_free(signature);
  return buf;

err:
  log_warn(LD_BUG, "%s", failure);
  zub_free(signature);
  zub_free(buf);
  return nullptr;
}

int router_append_dirobj_signature(char *buf, size_t buf_len, const char *digest,
                                   size_t digest_len, crypto_pk_t *private_key)
{
  char *sig = router_get_dirobj_signature(digest, digest_len, private_key);
  if (!sig) {
    log_warn(LD_BUG, "No signature generated");
    return -1;
  }
  const size_t s_len = strlen(buf), sig_len = strlen(sig);
  // The 1 is for the NUL: a 1000-byte document and a 226-byte block need 1227 bytes. The test
  // comes before the copy, so a refusal leaves buf as it was.
  if (s_len + sig_len + 1 > buf_len) {
    log_warn(LD_BUG, "Not enough room for signature");
    zub_free(sig);
    return -1;
  }
  memcpy(buf + s_len, sig, sig_len + 1);
  zub_free(sig);
  return 0;
}

int extract_one_srv(smartlist_t *tokens, directory_keyword srv_type, sr_srv_t **srv_out)
{
  zub_require(tokens);
  directory_token_t *tok = find_opt_by_keyword(tokens, srv_type);
  // Returns 0 without touching *srv_out, so a caller that must tell an absent line from a parsed
  // one has to set it beforehand.
  if (!tok)
    return 0;
  // The list only borrows the argument strings, which stay with the token; a parsed value goes to
  // the caller through *srv_out.
  smartlist_t *args = smartlist_new();
  for (int i = 0; i < tok->n_args; ++i)
    smartlist_add(args, tok->args[i]);
  int ret = 0;
  sr_srv_t *srv = sr_parse_srv(args);
  if (!srv) {
    char *srv_str = smartlist_join_strings(args, " ", 0, nullptr);
    log_warn(LD_DIR, "SR: Unparseable SRV %s", escaped(srv_str));
    zub_free(srv_str);
    ret = -1;
  } else {
    *srv_out = srv;
  }
  smartlist_free(args);
  return ret;
}
