// Ed25519 certificates wrapped around their wire record, and the RSA-signed
// cross-certificate of an Ed25519 identity.

#include "feature/nodelist/zubcert.h"

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"
#include "quendle/ed25519_cert.h"
#include "quendle/link_handshake.h"

namespace {

constexpr char RSA_ED_CROSSCERT_PREFIX[] = "Zub TLS RSA/Ed25519 cross-certificate";
// Leaves out the terminating NUL, which is not part of the hashed text.
constexpr size_t RSA_ED_CROSSCERT_PREFIX_LEN = sizeof(RSA_ED_CROSSCERT_PREFIX) - 1;
static_assert(RSA_ED_CROSSCERT_PREFIX_LEN == 37);
// The signed part is the 32-byte Ed25519 key and the 4-byte expiration hour. The signature length
// and the signature follow it and are not covered.
constexpr size_t CROSSCERT_SIGNED_LEN = 36;

// Peer hours are 32-bit: the product must not wrap in a 32-bit time.
time_t hours_to_time(uint32_t hours)
{
  // The largest count, 4294967295 hours, gives 15461882262000 seconds, which needs the 64-bit
  // product.
  return static_cast<time_t>(static_cast<int64_t>(hours) * 3600);
}

// Rounding up keeps the stored expiry from falling before the requested time: 3600 gives 1 and
// 3601 gives 2. Results outside the 32-bit field are clamped instead of wrapping.
uint32_t time_to_hours_rounded_up(time_t when)
{
  int64_t h = (static_cast<int64_t>(when) + 3599) / 3600;
  if (h < 0)
    h = 0;
  if (h > UINT32_MAX)
    h = UINT32_MAX;
  return static_cast<uint32_t>(h);
}

// Signer and checker both hash through this function, so they agree on the 73 bytes: the 37-byte
// prefix, then 36 from signed_part, which must be at least that long. The prefix ties the
// signature to this one use.
void crosscert_digest(uint8_t *out, const uint8_t *signed_part)
{
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
  crypto_digest_add_bytes(d, RSA_ED_CROSSCERT_PREFIX, RSA_ED_CROSSCERT_PREFIX_LEN);
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(signed_part), CROSSCERT_SIGNED_LEN);
  crypto_digest_get_digest(d, reinterpret_cast<char *>(out), DIGEST256_LEN);
  crypto_digest_free(d);
}

}  // namespace

// Encodes the record with an empty signature, signs the bytes before it, then parses and verifies
// its own output, so that a certificate is returned only if it passes the same checks as a
// received one. Returns null on failure; the caller owns the result.
zub_cert_t *zub_cert_create(const ed25519_keypair_t *signing_key, uint8_t cert_type,
                            const ed25519_public_key_t *signed_key, time_t now, time_t lifetime,
                            uint32_t flags)
{
  zub_cert_t *result = nullptr;
  uint8_t *encoded = nullptr;
  ed25519_cert_t *cert = ed25519_cert_new();
  cert->cert_type = cert_type;
  cert->exp_field = time_to_hours_rounded_up(now + lifetime);
  cert->cert_key_type = 1;
  memcpy(cert->certified_key, signed_key->pubkey, sizeof(cert->certified_key));
  // With the key embedded, a verifier may pass a null key to zub_cert_checksig.
  if (flags & CERT_FLAG_INCLUDE_SIGNING_KEY) {
    ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
    ext->ext_type = CERTEXT_SIGNED_WITH_KEY;
    memcpy(ext->un_signing_key, signing_key->pubkey.pubkey, 32);
    ed25519_cert_add_ext(cert, ext);
    // The count is a field of its own in the record and has to agree with the extensions added.
    ++cert->n_extensions;
  }

  ssize_t alloc_len = ed25519_cert_encoded_len(cert);
  zub_require(alloc_len > ED25519_SIG_LEN);
  encoded = static_cast<uint8_t *>(zub_malloc(size_t(alloc_len)));
  ssize_t real_len = ed25519_cert_encode(encoded, size_t(alloc_len), cert);
  zub_require(real_len == alloc_len);
  // The signature is the last field and has not been filled in yet. This stops the program if the
  // bytes about to be overwritten hold anything else.
  zub_require(safe_mem_is_zero(encoded + real_len - ED25519_SIG_LEN, ED25519_SIG_LEN));

  ed25519_signature_t sig;
  // Covers everything except the trailing signature, the same range that
  // zub_cert_get_checkable_sig hands to the verifier.
  if (ed25519_sign(&sig, encoded, size_t(real_len) - ED25519_SIG_LEN, signing_key) < 0) {
    log_warn(LD_BUG, "Can't sign certificate");
    goto err;
  }
  memcpy(encoded + real_len - ED25519_SIG_LEN, sig.sig, ED25519_SIG_LEN);

  // The parsed certificate keeps its own copy of the bytes, so `encoded` can be wiped and freed
  // below.
  result = zub_cert_parse(encoded, size_t(real_len));
  if (!result) {
    log_warn(LD_BUG, "Generated a certificate we cannot parse");
    goto err;
  }
  if (zub_cert_checksig(result, &signing_key->pubkey, now) < 0) {
    log_warn(LD_BUG, "Generated a certificate whose signature we can't check: %s",
             zub_cert_describe_signature_status(result));
    goto err;
  }
  goto done;

err:
  // Failure falls through into the common cleanup; the null return depends on zub_cert_free also
  // clearing `result`.
  zub_cert_free(result);
done:
  ed25519_cert_free(cert);
  if (encoded)
    memwipe(encoded, 0, size_t(alloc_len));
  zub_free(encoded);
  return result;
}

// Checks the structure only; the signature and expiry wait for zub_cert_checksig. The original
// bytes are kept because the signature covers them exactly as received. Returns null on failure,
// and the input stays with the caller.
zub_cert_t *zub_cert_parse(const uint8_t *encoded, size_t len)
{
  ed25519_cert_t *parsed = nullptr;
  ssize_t got = ed25519_cert_parse(&parsed, encoded, len);
  // Trailing bytes are refused: the signature is later located by counting back from encoded_len,
  // so extra bytes would shift it.
  if (got < 0 || size_t(got) != len) {
    ed25519_cert_free(parsed);
    return nullptr;
  }
  zub_cert_t *cert = zub_new_zero<zub_cert_t>();
  cert->encoded = static_cast<uint8_t *>(zub_memdup(encoded, len));
  cert->encoded_len = len;
  memcpy(cert->signed_key.pubkey, parsed->certified_key, ED25519_PUBKEY_LEN);
  cert->valid_until = hours_to_time(parsed->exp_field);
  cert->cert_type = parsed->cert_type;
  for (size_t i = 0; i < ed25519_cert_getlen_ext(parsed); ++i) {
    const ed25519_cert_extension_t *ext = ed25519_cert_get_ext(parsed, i);
    if (ext->ext_type == CERTEXT_SIGNED_WITH_KEY) {
      // A second signing-key extension would make the signer ambiguous, so the certificate is
      // refused.
      if (cert->signing_key_included)
        goto err;
      cert->signing_key_included = 1;
      memcpy(cert->signing_key.pubkey, ext->un_signing_key, ED25519_PUBKEY_LEN);
    } else if (ext->ext_flags & CERTEXT_FLAG_AFFECTS_VALIDATION) {
      // An extension not handled here is ignored unless it is flagged as affecting validation, in
      // which case accepting the certificate would overlook a condition.
      goto err;
    }
  }
  ed25519_cert_free(parsed);
  return cert;
err:
  ed25519_cert_free(parsed);
  zub_cert_free(cert);
  return nullptr;
}

// Prepares a signature check without doing it. The output borrows the key and the message, so the
// certificate and any key passed in must outlive it. expiration_out is read as well as written and
// is only ever lowered: 1000 on entry with a valid_until of 800 becomes 800, so one variable can
// collect the earliest expiry of several certificates.
int zub_cert_get_checkable_sig(ed25519_checkable_t *checkable_out, const zub_cert_t *cert,
                               const ed25519_public_key_t *pubkey, time_t *expiration_out)
{
  // Without a caller's key the embedded one is used, and a passing check then shows only that the
  // certificate was signed by the key it carries.
  if (!pubkey) {
    if (!cert->signing_key_included)
      return -1;
    pubkey = &cert->signing_key;
  }
  // Keeps the length subtraction below from wrapping.
  zub_require(cert->encoded_len > ED25519_SIG_LEN);
  checkable_out->pubkey = pubkey;
  checkable_out->msg = cert->encoded;
  checkable_out->len = cert->encoded_len - ED25519_SIG_LEN;
  memcpy(checkable_out->signature.sig, cert->encoded + checkable_out->len, ED25519_SIG_LEN);
  if (expiration_out && cert->valid_until < *expiration_out)
    *expiration_out = cert->valid_until;
  return 0;
}

// Expiry is tested before the signature, so an expired certificate returns -1 with its signature
// unexamined. A `now` of 0 skips the expiry test, and a certificate whose valid_until equals `now`
// still passes. With no key available the result is -1 and no flag is set.
int zub_cert_checksig(zub_cert_t *cert, const ed25519_public_key_t *pubkey, time_t now)
{
  ed25519_checkable_t checkable;
  if (zub_cert_get_checkable_sig(&checkable, cert, pubkey, nullptr) < 0)
    return -1;
  if (now && cert->valid_until < now) {
    cert->cert_expired = 1;
    return -1;
  }
  if (ed25519_checksig(&checkable.signature, checkable.msg, checkable.len, checkable.pubkey) <
      0) {
    cert->sig_bad = 1;
    return -1;
  }
  cert->sig_ok = 1;
  // The verifying key may be the caller's copy; keep it.
  if (checkable.pubkey != &cert->signing_key)
    memcpy(cert->signing_key.pubkey, checkable.pubkey->pubkey, ED25519_PUBKEY_LEN);
  // signing_key_included is left alone: after a check with a caller's key, a certificate that
  // carries none still needs that key passed in.
  cert->cert_valid = 1;
  return 0;
}

// Reads the flags left by zub_cert_checksig, with expiry taking precedence. The strings are
// literals and must not be freed.
const char *zub_cert_describe_signature_status(const zub_cert_t *cert)
{
  if (cert->cert_expired)
    return "expired";
  if (cert->sig_bad)
    return "mis-signed";
  if (cert->sig_ok)
    return "okay";
  return "unchecked";
}

zub_cert_t *zub_cert_dup(const zub_cert_t *cert)
{
  zub_cert_t *newcert = static_cast<zub_cert_t *>(zub_memdup(cert, sizeof(zub_cert_t)));
  // The struct copy still shares this buffer with the original; without a separate one, both would
  // free the same memory.
  newcert->encoded = static_cast<uint8_t *>(zub_memdup(cert->encoded, cert->encoded_len));
  return newcert;
}

// Compares wire bytes only, so a verified and an unverified copy of one certificate are equal.
// Lengths are compared first because the byte comparison reads that many bytes from both.
int zub_cert_eq(const zub_cert_t *cert1, const zub_cert_t *cert2)
{
  zub_require(cert1);
  zub_require(cert2);
  return cert1->encoded_len == cert2->encoded_len &&
         zub_memeq(cert1->encoded, cert2->encoded, cert1->encoded_len);
}

int zub_cert_opt_eq(const zub_cert_t *cert1, const zub_cert_t *cert2)
{
  if (cert1 == nullptr && cert2 == nullptr)
    return 1;
  if (cert1 == nullptr || cert2 == nullptr)
    return 0;
  return zub_cert_eq(cert1, cert2);
}

void zub_cert_free_(zub_cert_t *cert)
{
  if (!cert)
    return;
  // The buffer is wiped while encoded_len can still be read; the struct itself is wiped after it.
  if (cert->encoded)
    memwipe(cert->encoded, 0, cert->encoded_len);
  zub_free(cert->encoded);
  memwipe(cert, 0, sizeof(zub_cert_t));
  zub_free_(cert);
}

// On success the caller owns the text; on failure *cert_str_out is not written.
int zub_cert_encode_ed22519(const zub_cert_t *cert, char **cert_str_out)
{
  zub_require(cert);
  zub_require(cert_str_out);
  size_t b64_len = base64_encode_size(cert->encoded_len, BASE64_ENCODE_MULTILINE) + 1;
  char *b64 = static_cast<char *>(zub_malloc_zero(b64_len));
  if (base64_encode(b64, b64_len, cert->encoded, cert->encoded_len, BASE64_ENCODE_MULTILINE) <
      0) {
    log_err(LD_BUG, "Couldn't base64-encode ed22519 cert!");
    zub_free(b64);
    return -1;
  }
  static const char begin[] = "-----BEGIN ED25519 CERT-----\n";
  // No newline comes before this marker, so it starts its own line only because multiline base64
  // output ends in one.
  static const char end[] = "-----END ED25519 CERT-----";
  size_t n = strlen(b64);
  // The 29 characters of the first marker, n of base64, and 27 for the last marker including its
  // NUL, which terminates the whole string.
  char *out = static_cast<char *>(zub_malloc(sizeof(begin) - 1 + n + sizeof(end)));
  memcpy(out, begin, sizeof(begin) - 1);
  memcpy(out + sizeof(begin) - 1, b64, n);
  memcpy(out + sizeof(begin) - 1 + n, end, sizeof(end));
  zub_free(b64);
  *cert_str_out = out;
  return 0;
}

// Encodes twice: once to obtain the bytes to sign, and again with the real signature in place. The
// caller owns *cert and must use the returned length, since the buffer can be larger than the
// final record.
ssize_t zub_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                       const crypto_pk_t *rsa_key, time_t expires,
                                       uint8_t **cert)
{
  // Callers pass an absolute time; a small value is a lifetime by mistake.
  zub_expect(expires >= 15 * 365 * 86400);

  const size_t keylen = crypto_pk_keysize(rsa_key);
  rsa_ed_crosscert_t *cc = rsa_ed_crosscert_new();
  memcpy(cc->ed_key, ed_key->pubkey, 32);
  cc->expiration = time_to_hours_rounded_up(expires);
  cc->sig_len = static_cast<uint8_t>(keylen);
  // The length field is a single byte: a 1024-bit key needs 128, while a 2048-bit key needs 256
  // and stops here.
  zub_require(keylen <= 255);
  // Sizes the array for the longest signature this key can make, so the signing call can write
  // straight into it.
  rsa_ed_crosscert_setlen_sig(cc, keylen);

  ssize_t alloc_sz = rsa_ed_crosscert_encoded_len(cc);
  zub_require(alloc_sz > 0);
  uint8_t *res = static_cast<uint8_t *>(zub_malloc_zero(size_t(alloc_sz)));
  ssize_t sz = rsa_ed_crosscert_encode(res, size_t(alloc_sz), cc);
  zub_require(sz > 0 && sz <= alloc_sz);

  uint8_t digest[DIGEST256_LEN];
  // Only the first 36 bytes of this draft matter, so changing the signature and its length
  // afterwards leaves the digest valid.
  crosscert_digest(digest, res);
  int siglen = crypto_pk_private_sign(rsa_key, reinterpret_cast<char *>(
                                          rsa_ed_crosscert_getarray_sig(cc)),
                                      rsa_ed_crosscert_getlen_sig(cc),
                                      reinterpret_cast<const char *>(digest), sizeof(digest));
  zub_require(siglen > 0 && size_t(siglen) <= keylen && siglen <= 255);
  // The array length and the length byte are set together, so the second encoding describes the
  // signature actually made.
  rsa_ed_crosscert_setlen_sig(cc, size_t(siglen));
  cc->sig_len = static_cast<uint8_t>(siglen);

  sz = rsa_ed_crosscert_encode(res, size_t(alloc_sz), cc);
  rsa_ed_crosscert_free(cc);
  *cert = res;
  return sz;
}

// Returns 0 when the certificate binds master_key to rsa_id_key, -1 for unusable arguments, and a
// separate code from -2 to -6 for each way it can fail. The RSA operation comes last, after the
// cheaper comparisons.
int rsa_ed25519_crosscert_check(const uint8_t *crosscert, size_t crosscert_len,
                                const crypto_pk_t *rsa_id_key,
                                const ed25519_public_key_t *master_key,
                                time_t reject_if_expired_before)
{
  uint8_t *signed_ = nullptr;
  rsa_ed_crosscert_t *cc = nullptr;
  int rv;
#define ERR(code, s)                                                                  \
  do {                                                                                \
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,                        \
           "Received a bad RSA->Ed25519 crosscert: %s", (s));                         \
    rv = (code);                                                                      \
    goto err;                                                                         \
  } while (0)

  if (zub_bug_if(crypto_pk_keysize(rsa_id_key) > 128))
    return -1;
  if (zub_bug_if(!crosscert))
    return -1;

  {
    // The inner blocks matter: C++ forbids a goto that jumps forward past an initialized variable
    // in the same scope, and ERR jumps to `err`.
    ssize_t parsed_len = rsa_ed_crosscert_parse(&cc, crosscert, crosscert_len);
    if (parsed_len < 0 || crosscert_len != size_t(parsed_len))
      ERR(-2, "Unparseable or overlong crosscert");
  }
  if (!zub_memeq(rsa_ed_crosscert_getarray_ed_key(cc), master_key->pubkey, ED25519_PUBKEY_LEN))
    ERR(-3, "Crosscert did not match Ed25519 key");
  // An expiration of 500000 hours is 1800000000 seconds: that limit still passes and 1800000001
  // fails. A negative limit is refused outright.
  if (reject_if_expired_before < 0 ||
      hours_to_time(rsa_ed_crosscert_get_expiration(cc)) < reject_if_expired_before)
    ERR(-4, "Crosscert is expired");

  {
    uint8_t digest[DIGEST256_LEN];
    // Hashes the bytes as received rather than a new encoding. The successful parse above
    // guarantees that the 36 signed bytes are there.
    crosscert_digest(digest, crosscert);
    const size_t keysize = crypto_pk_keysize(rsa_id_key);
    // Data recovered from an RSA signature is no longer than the key, so this size is enough.
    signed_ = static_cast<uint8_t *>(zub_malloc_zero(keysize));
    int signed_len = crypto_pk_public_checksig(
        rsa_id_key, reinterpret_cast<char *>(signed_), keysize,
        reinterpret_cast<const char *>(rsa_ed_crosscert_getarray_sig(cc)),
        rsa_ed_crosscert_getlen_sig(cc));
    // Signers sign the digest alone: anything longer is not ours.
    if (signed_len != DIGEST256_LEN)
      ERR(-5, "Bad signature, or length of signed data not as expected");
    // Getting here means that the RSA key did sign 32 bytes; they must also be the digest of this
    // certificate.
    if (!zub_memeq(signed_, digest, DIGEST256_LEN))
      ERR(-6, "The signature was good, but it didn't match the data");
  }
  rv = 0;
err:
#undef ERR
  // Success reaches this cleanup as well, and after an early failure signed_ is still null.
  rsa_ed_crosscert_free(cc);
  zub_free(signed_);
  return rv;
}
