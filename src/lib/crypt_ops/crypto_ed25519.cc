/*
 * Routes Ed25519 key creation, signing, checking, conversion and blinding through one table of
 * back-end functions. A shared pointer, ed25519_impl, names the table in use; start-up points it
 * at donna and moves it to ref10 if donna fails a known-answer test. The wrappers fetch the table
 * through get_ed_impl, which picks one late if start-up was skipped. Prefixed signing and checking
 * build the same joined buffer before using the plain calls, and operations that can reach a
 * public key by two routes compare both results. Key files go through tagged-file helpers with a
 * strict length check on reading.
 */
#include "lib/crypt_ops/crypto_ed25519.h"

#include <cerrno>
#include <cstring>

#include "ext/ed25519/ed25519_zub.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519_internal.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_sodium.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

// The initialisers are positional, so their order has to follow the fields of ed25519_impl_t, and
// both tables must change together when a field is added or moved.
const ed25519_impl_t impl_donna = {
    ed25519_donna_selftest,
    ed25519_donna_seckey,
    ed25519_donna_seckey_expand,
    ed25519_donna_pubkey,
    ed25519_donna_keygen,
    ed25519_donna_open,
    ed25519_donna_sign,
    ed25519_sign_open_batch_donna,
    ed25519_donna_blind_secret_key,
    ed25519_donna_blind_public_key,
    ed25519_donna_pubkey_from_curve25519_pubkey,
    ed25519_donna_scalarmult_with_group_order,
};

// Two slots are null and callers must allow for it: impl_passes skips a missing self-test, and
// ed25519_checksig_batch checks items one at a time when there is no batch function.
const ed25519_impl_t impl_ref10 = {
    nullptr,
    ed25519_ref10_seckey,
    ed25519_ref10_seckey_expand,
    ed25519_ref10_pubkey,
    ed25519_ref10_keygen,
    ed25519_ref10_open,
    ed25519_ref10_sign,
    nullptr,
    ed25519_ref10_blind_secret_key,
    ed25519_ref10_blind_public_key,
    ed25519_ref10_pubkey_from_curve25519_pubkey,
    ed25519_ref10_scalarmult_with_group_order,
};

// Null until a table is picked. It is a plain pointer without locking, so selection should be
// finished before several threads use these functions.
const ed25519_impl_t *ed25519_impl = nullptr;

namespace {

// Public values only.
inline bool fast_memeq(const void *a, const void *b, size_t n)
{
  // memcmp may stop at the first difference, so its timing depends on the contents; secret bytes
  // need a constant-time comparison instead.
  return memcmp(a, b, n) == 0;
}

// The encoding of the point (0, 1): y = 1 in little-endian order with a clear sign bit. The 31
// bytes not listed are zero.
const uint8_t kIdentity[32] = {1};

// RFC 8032 section 7.1, TEST 3.
const uint8_t kTestSeed[32] = {
    0xc5, 0xaa, 0x8d, 0xf4, 0x3f, 0x9f, 0x83, 0x7b, 0xed, 0xb7, 0x44, 0x2f, 0x31, 0xdc, 0xb7, 0xb1,
    0x66, 0xd3, 0x85, 0x35, 0x07, 0x6f, 0x09, 0x4b, 0x85, 0xce, 0x3a, 0x2e, 0x0b, 0x44, 0x58, 0xf7};
const uint8_t kTestPublic[32] = {
    0xfc, 0x51, 0xcd, 0x8e, 0x62, 0x18, 0xa1, 0xa3, 0x8d, 0xa4, 0x7e, 0xd0, 0x02, 0x30, 0xf0, 0x58,
    0x08, 0x16, 0xed, 0x13, 0xba, 0x33, 0x03, 0xac, 0x5d, 0xeb, 0x91, 0x15, 0x48, 0x90, 0x80, 0x25};
const uint8_t kTestMessage[2] = {0xaf, 0x82};
// Ed25519 signing is deterministic, so a correct back end must reproduce these 64 bytes exactly
// and a plain comparison is enough.
const uint8_t kTestSignature[64] = {
    0x62, 0x91, 0xd6, 0x57, 0xde, 0xec, 0x24, 0x02, 0x48, 0x27, 0xe6, 0x9c, 0x3a, 0xbe, 0x01, 0xa3,
    0x0c, 0xe5, 0x48, 0xa2, 0x84, 0x74, 0x3a, 0x44, 0x5e, 0x36, 0x80, 0xd7, 0xdb, 0x5a, 0xc3, 0xac,
    0x18, 0xff, 0x9b, 0x53, 0x8d, 0x16, 0xf2, 0x90, 0xae, 0x67, 0xf7, 0x60, 0x98, 0x4d, 0xc6, 0x59,
    0x4a, 0x7c, 0x15, 0xe9, 0x71, 0x6e, 0xd2, 0x8d, 0xc0, 0x27, 0xbe, 0xce, 0xea, 0x1e, 0xc4, 0x0a};

// Hashed together with its terminating NUL, 52 bytes in all. Changing the text or dropping the NUL
// would give different Ed25519 secret keys for the same curve25519 keys.
constexpr char kCurveHighPartLabel[] = "Derive high part of ed25519 key from curve25519 key";

const ed25519_impl_t *get_ed_impl(void)
{
  // Reached with null only if a caller comes before ed25519_init; the condition is reported, and
  // the table is then picked here instead of being dereferenced as null.
  if (zub_bug_if(ed25519_impl == NULL))
    pick_ed25519_impl();
  return ed25519_impl;
}

// True when `impl` passes its self-test and reproduces the known answer.
bool impl_passes(const ed25519_impl_t *impl)
{
  uint8_t sk[64], pk[32], sig[64];
  // The order matters because each step feeds the next: the seed gives sk, sk gives pk, both give
  // sig, and open checks sig. The chain stops at the first failure. The self-test must return
  // exactly 0, while the other functions succeed with any value that is not negative.
  bool ok = (!impl->selftest || impl->selftest() == 0) &&
            impl->seckey_expand(sk, kTestSeed) >= 0 && impl->pubkey(pk, sk) >= 0 &&
            fast_memeq(pk, kTestPublic, 32) &&
            impl->sign(sig, kTestMessage, sizeof(kTestMessage), sk, pk) >= 0 &&
            fast_memeq(sig, kTestSignature, 64) &&
            impl->open(sig, kTestMessage, sizeof(kTestMessage), pk) >= 0;
  memwipe(sk, 0, sizeof(sk));
  return ok;
}

// prefix_str without its NUL, then msg, in a new buffer; null when the size
// would reach the allocation ceiling.
uint8_t *get_prefixed_msg(const uint8_t *msg, size_t msg_len, const char *prefix_str,
                          size_t *total_out)
{
  const size_t prefix_len = strlen(prefix_str);
  // Written as a subtraction so that the sum cannot overflow before it is tested. With a 10-byte
  // prefix, a msg_len of SIZE_T_CEILING - 10 is refused, and one byte less is accepted.
  if (msg_len >= SIZE_T_CEILING - prefix_len)
    return nullptr;
  const size_t total = prefix_len + msg_len;
  // An empty prefix with an empty message still requests one byte, so null keeps the single
  // meaning of too large. The total reported is then 0.
  auto *buf = static_cast<uint8_t *>(zub_malloc_zero(total ? total : 1));
  memcpy(buf, prefix_str, prefix_len);
  // memcpy must not be given a null pointer even for zero bytes, so this test lets callers pass a
  // null msg with length 0.
  if (msg_len)
    memcpy(buf + prefix_len, msg, msg_len);
  *total_out = total;
  // The caller owns the buffer and releases it with zub_free.
  return buf;
}

}  // namespace

void pick_ed25519_impl_among(const ed25519_impl_t *preferred, const ed25519_impl_t *fallback)
{
  ed25519_impl = preferred;
  if (impl_passes(preferred))
    return;
  log_warn(LD_CRYPTO,
           "The Ed25519-donna implementation seems broken; using the ref10 implementation.");
  // The fallback is installed without being run through impl_passes; ed25519_self_test can check
  // it afterwards.
  ed25519_impl = fallback;
}

void pick_ed25519_impl(void)
{
  pick_ed25519_impl_among(&impl_donna, &impl_ref10);
}

void ed25519_init(void)
{
  // A failure is logged there, and the self-test then shows what works.
  (void)crypto_sodium_init();
  pick_ed25519_impl();
}

int ed25519_self_test(void)
{
  // Tests the table now in use and does not switch it. The result is 1 for success, unlike the 0
  // and -1 of most functions here.
  return impl_passes(get_ed_impl()) ? 1 : 0;
}

void ed25519_set_impl_params(int use_donna)
{
  // Takes effect without a self-test and replaces whatever pick_ed25519_impl chose, even when
  // donna had failed there.
  ed25519_impl = use_donna ? &impl_donna : &impl_ref10;
}

int ed25519_secret_key_generate(ed25519_secret_key_t *seckey_out, int extra_strong)
{
  uint8_t seed[ED25519_SECKEY_SEED_LEN];
  if (extra_strong)
    crypto_strongest_rand(seed, sizeof(seed));
  else
    crypto_rand(reinterpret_cast<char *>(seed), sizeof(seed));
  int r = get_ed_impl()->seckey_expand(seckey_out->seckey, seed);
  // The seed determines the whole expanded key, so it is wiped before the result is examined, on
  // success and failure alike.
  memwipe(seed, 0, sizeof(seed));
  return r < 0 ? -1 : 0;
}

int ed25519_secret_key_from_seed(ed25519_secret_key_t *seckey_out, const uint8_t *seed)
{
  return get_ed_impl()->seckey_expand(seckey_out->seckey, seed) < 0 ? -1 : 0;
}

int ed25519_public_key_generate(ed25519_public_key_t *pubkey_out,
                                const ed25519_secret_key_t *seckey)
{
  return get_ed_impl()->pubkey(pubkey_out->pubkey, seckey->seckey) < 0 ? -1 : 0;
}

int ed25519_keypair_generate(ed25519_keypair_t *keypair_out, int extra_strong)
{
  // The secret half must come first because the public half is computed from it. After -1 the pair
  // may be partly written and must not be used.
  if (ed25519_secret_key_generate(&keypair_out->seckey, extra_strong) < 0)
    return -1;
  if (ed25519_public_key_generate(&keypair_out->pubkey, &keypair_out->seckey) < 0)
    return -1;
  return 0;
}

int ed25519_public_key_is_zero(const ed25519_public_key_t *pubkey)
{
  return safe_mem_is_zero(pubkey->pubkey, ED25519_PUBKEY_LEN);
}

int ed25519_sign(ed25519_signature_t *signature_out, const uint8_t *msg, size_t len,
                 const ed25519_keypair_t *keypair)
{
  // The public key is taken from the pair, not recomputed. It goes into the signature's hash, so
  // it must belong to the secret key or the signature will not verify.
  if (get_ed_impl()->sign(signature_out->sig, msg, len, keypair->seckey.seckey,
                          keypair->pubkey.pubkey) < 0)
    return -1;
  return 0;
}

int ed25519_sign_prefixed(ed25519_signature_t *signature_out, const uint8_t *msg, size_t msg_len,
                          const char *prefix_str, const ed25519_keypair_t *keypair)
{
  zub_require(prefix_str);
  size_t total = 0;
  // The boundary between prefix and message is not recorded: prefix "ab" with message "c" signs
  // the same bytes as "a" with "bc".
  uint8_t *prefixed_msg = get_prefixed_msg(msg, msg_len, prefix_str, &total);
  if (zub_bug_if(!prefixed_msg)) {
    log_warn(LD_GENERAL, "Failed to get prefixed msg.");
    return -1;
  }
  int r = ed25519_sign(signature_out, prefixed_msg, total, keypair);
  zub_free(prefixed_msg);
  return r;
}

int ed25519_checksig(const ed25519_signature_t *signature, const uint8_t *msg, size_t len,
                     const ed25519_public_key_t *pubkey)
{
  return get_ed_impl()->open(signature->sig, msg, len, pubkey->pubkey) < 0 ? -1 : 0;
}

int ed25519_checksig_prefixed(const ed25519_signature_t *signature, const uint8_t *msg,
                              size_t msg_len, const char *prefix_str,
                              const ed25519_public_key_t *pubkey)
{
  zub_require(prefix_str);
  size_t total = 0;
  // Must join the bytes exactly as ed25519_sign_prefixed does. A message too large to join returns
  // -1, the same result as a bad signature.
  uint8_t *prefixed_msg = get_prefixed_msg(msg, msg_len, prefix_str, &total);
  if (zub_bug_if(!prefixed_msg)) {
    log_warn(LD_GENERAL, "Failed to get prefixed msg.");
    return -1;
  }
  int r = ed25519_checksig(signature, prefixed_msg, total, pubkey);
  zub_free(prefixed_msg);
  return r;
}

int ed25519_checksig_batch(int *okay_out, const ed25519_checkable_t *checkable, int n_checkable)
{
  const ed25519_impl_t *impl = get_ed_impl();
  // Leaves before the conversion to size_t, which would turn a negative count into a huge one.
  if (n_checkable <= 0)
    return 0;
  const size_t n = size_t(n_checkable);
  int n_bad = 0;

  if (impl->open_batch) {
    auto **ms = static_cast<const uint8_t **>(zub_calloc(n, sizeof(uint8_t *)));
    auto *lens = static_cast<size_t *>(zub_calloc(n, sizeof(size_t)));
    auto **pks = static_cast<const uint8_t **>(zub_calloc(n, sizeof(uint8_t *)));
    auto **sigs = static_cast<const uint8_t **>(zub_calloc(n, sizeof(uint8_t *)));
    // The batch function needs somewhere to write its flags, so a scratch array stands in when the
    // caller passes no okay_out.
    int *flags = okay_out ? okay_out : static_cast<int *>(zub_calloc(n, sizeof(int)));
    for (size_t i = 0; i < n; ++i) {
      ms[i] = checkable[i].msg;
      lens[i] = checkable[i].len;
      pks[i] = checkable[i].pubkey->pubkey;
      sigs[i] = checkable[i].signature.sig;
      // Each item starts as invalid, so one the back end never marks is counted as bad.
      flags[i] = 0;
    }
    const int res = impl->open_batch(ms, lens, pks, sigs, n, flags);
    for (size_t i = 0; i < n; ++i)
      n_bad += !flags[i];
    const bool all_ok = n_bad == 0;
    // A batch result that contradicts its own flags means a broken back end:
    // report it and settle every item by a single check instead.
    if (zub_bug_if(((res == 0) && !all_ok) || ((res < 0) && all_ok))) {
      n_bad = 0;
      for (size_t i = 0; i < n; ++i) {
        flags[i] = impl->open(sigs[i], ms[i], lens[i], pks[i]) >= 0;
        n_bad += !flags[i];
      }
    }
    zub_free(ms);
    zub_free(lens);
    zub_free(pks);
    zub_free(sigs);
    // Only the scratch array is freed; okay_out stays with the caller.
    if (flags != okay_out)
      zub_free(flags);
  } else {
    for (size_t i = 0; i < n; ++i) {
      const bool good = ed25519_checksig(&checkable[i].signature, checkable[i].msg,
                                         checkable[i].len, checkable[i].pubkey) == 0;
      if (okay_out)
        okay_out[i] = good;
      n_bad += !good;
    }
  }
  // With 5 items of which 2 are bad this returns -2, so callers should compare with 0, not with
  // -1.
  return -n_bad;
}

int ed25519_keypair_from_curve25519_keypair(ed25519_keypair_t *out, int *signbit_out,
                                            const curve25519_keypair_t *inp)
{
  ed25519_public_key_t pubkey_check;
  uint8_t buf[CURVE25519_SECKEY_LEN + sizeof(kCurveHighPartLabel)];
  uint8_t hash[DIGEST512_LEN];

  // The curve25519 secret becomes the scalar half unchanged. Nothing is clamped here, so it must
  // already be in clamped form.
  memcpy(out->seckey.seckey, inp->seckey.secret_key, 32);
  memcpy(buf, inp->seckey.secret_key, CURVE25519_SECKEY_LEN);
  memcpy(buf + CURVE25519_SECKEY_LEN, kCurveHighPartLabel, sizeof(kCurveHighPartLabel));
  zub_require(crypto_digest512(reinterpret_cast<char *>(hash), reinterpret_cast<char *>(buf),
                               sizeof(buf), DIGEST_SHA512) == 0);
  // The first 32 bytes of the SHA-512 hash become the nonce prefix. They depend only on the secret
  // key and the label, so repeating the conversion gives the same key pair.
  memcpy(out->seckey.seckey + 32, hash, 32);
  memwipe(buf, 0, sizeof(buf));
  memwipe(hash, 0, sizeof(hash));

  zub_require(ed25519_public_key_generate(&out->pubkey, &out->seckey) == 0);
  *signbit_out = out->pubkey.pubkey[31] >> 7;
  // A curve25519 public key does not carry the sign of x, so the bit just taken from the top of
  // byte 31 is needed to rebuild the Ed25519 key. A last byte of 0x25 gives 0, and 0xa5 gives 1.
  zub_require(ed25519_public_key_from_curve25519_public_key(&pubkey_check, &inp->pubkey,
                                                            *signbit_out) == 0);
  // Both routes must meet in the same key; this fails if the two halves of inp do not belong
  // together.
  zub_require(fast_memeq(pubkey_check.pubkey, out->pubkey.pubkey, 32));
  memwipe(&pubkey_check, 0, sizeof(pubkey_check));
  return 0;
}

int ed25519_public_key_from_curve25519_public_key(ed25519_public_key_t *pubkey,
                                                  const curve25519_public_key_t *pubkey_in,
                                                  int signbit)
{
  // The back end's code is passed on unchanged, as in ed25519_public_blind.
  return get_ed_impl()->pubkey_from_curve25519_pubkey(pubkey->pubkey, pubkey_in->public_key,
                                                      signbit);
}

int ed25519_keypair_blind(ed25519_keypair_t *out, const ed25519_keypair_t *inp,
                          const uint8_t *param)
{
  const ed25519_impl_t *impl = get_ed_impl();
  ed25519_public_key_t pubkey_check;
  // On failure no half-made key, least of all a blinded secret, stays in out.
  if (impl->blind_secret_key(out->seckey.seckey, inp->seckey.seckey, param) < 0 ||
      impl->blind_public_key(pubkey_check.pubkey, inp->pubkey.pubkey, param) < 0) {
    memwipe(out, 0, sizeof(*out));
    return -1;
  }
  zub_require(ed25519_public_key_generate(&out->pubkey, &out->seckey) == 0);
  // Blinding the public key alone must give the public key of the blinded secret. That lets a
  // holder of only the public key derive the same blinded key through ed25519_public_blind.
  zub_require(fast_memeq(pubkey_check.pubkey, out->pubkey.pubkey, 32));
  memwipe(&pubkey_check, 0, sizeof(pubkey_check));
  return 0;
}

int ed25519_public_blind(ed25519_public_key_t *out, const ed25519_public_key_t *inp,
                         const uint8_t *param)
{
  return get_ed_impl()->blind_public_key(out->pubkey, inp->pubkey, param);
}

int ed25519_validate_pubkey(const ed25519_public_key_t *pubkey)
{
  // The identity needs its own test, because multiplying it by the group order gives the identity
  // again and would pass the check below.
  if (fast_memeq(pubkey->pubkey, kIdentity, 32)) {
    log_warn(LD_CRYPTO, "ed25519 pubkey is the identity");
    return -1;
  }
  // Starts as 9 so that an untouched buffer never looks like the identity.
  uint8_t result[32] = {9};
  if (get_ed_impl()->ed25519_scalarmult_with_group_order(result, pubkey->pubkey) < 0) {
    log_warn(LD_CRYPTO, "ed25519 group order scalarmult failed");
    return -1;
  }
  // Multiplying by the prime group order takes points of the prime-order subgroup to the identity.
  // A point with a small-order component leaves something else and is refused.
  if (!fast_memeq(result, kIdentity, 32)) {
    log_warn(LD_CRYPTO, "ed25519 validation failed");
    return -1;
  }
  return 0;
}

int ed25519_pubkey_eq(const ed25519_public_key_t *key1, const ed25519_public_key_t *key2)
{
  zub_require(key1);
  zub_require(key2);
  return zub_memeq(key1->pubkey, key2->pubkey, ED25519_PUBKEY_LEN);
}

void ed25519_pubkey_copy(ed25519_public_key_t *dest, const ed25519_public_key_t *src)
{
  zub_require(dest);
  zub_require(src);
  memcpy(dest, src, sizeof(*dest));
}

void ed25519_keypair_free_(ed25519_keypair_t *kp)
{
  if (!kp)
    return;
  memwipe(kp, 0, sizeof(*kp));
  zub_free(kp);
}

namespace {

// Writer and reader share these strings, so changing one changes the file format and keeps
// existing key files from matching.
constexpr char kSecretFileType[] = "ed25519v1-secret";
constexpr char kPublicFileType[] = "ed25519v1-public";

// A body of exactly len bytes into out, else -1 with out wiped.
int read_key_file(uint8_t *out, size_t len, char **tag_out, const char *filename,
                  const char *type)
{
  const ssize_t n = crypto_read_tagged_contents_from_file(filename, type, tag_out, out,
                                                          ssize_t(len));
  // A negative count skips the cleanup below and leaves errno as the helper set it.
  if (n == ssize_t(len))
    return 0;
  // A body of, say, 40 bytes where 64 are expected has already filled part of out and produced a
  // tag, so both are cleared. errno is set last so that the cleanup cannot overwrite it.
  if (n >= 0) {
    memwipe(out, 0, len);
    zub_free(*tag_out);
    errno = EINVAL;
  }
  return -1;
}

}  // namespace

int ed25519_seckey_write_to_file(const ed25519_secret_key_t *seckey, const char *filename,
                                 const char *tag)
{
  // Stores the 64-byte expanded key, not the 32-byte seed, which cannot be recovered from it.
  return crypto_write_tagged_contents_to_file(filename, kSecretFileType, tag, seckey->seckey,
                                              sizeof(seckey->seckey));
}

int ed25519_seckey_read_from_file(ed25519_secret_key_t *seckey_out, char **tag_out,
                                  const char *filename)
{
  return read_key_file(seckey_out->seckey, sizeof(seckey_out->seckey), tag_out, filename,
                       kSecretFileType);
}

int ed25519_pubkey_write_to_file(const ed25519_public_key_t *pubkey, const char *filename,
                                 const char *tag)
{
  return crypto_write_tagged_contents_to_file(filename, kPublicFileType, tag, pubkey->pubkey,
                                              sizeof(pubkey->pubkey));
}

int ed25519_pubkey_read_from_file(ed25519_public_key_t *pubkey_out, char **tag_out,
                                  const char *filename)
{
  // Only the file type and length are checked here; whether the bytes are an acceptable point is
  // for ed25519_validate_pubkey to decide.
  return read_key_file(pubkey_out->pubkey, sizeof(pubkey_out->pubkey), tag_out, filename,
                       kPublicFileType);
}
