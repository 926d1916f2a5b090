// The low-level SHA contexts are plain structs: a running digest copies,
// checkpoints and restores them as bytes, which the EVP contexts do not allow.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/crypt_ops/crypto_digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "ext/keccak/keccak.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

// Computes SHA-1, SHA-2 and SHA-3 digests in one call or piece by piece, and builds an HMAC, a
// length-prefixed MAC and an extendable-output function on the same primitives. A running digest
// is an algorithm tag followed by that algorithm's state, allocated only as long as the state
// needs, so copies, wipes and checkpoints take their length from crypto_digest_alloc_bytes. The
// tag chooses the library calls at each step from creation through adding bytes to reading the
// result. Incremental operations treat library failures as fatal, while the one-shot digests
// return -1.
struct crypto_digest_t {
  // Stays the first member: crypto_digest_restore reads the tag from the first bytes of a
  // checkpoint.
  digest_algorithm_t algorithm;
  union {
    SHA_CTX sha1;
    SHA256_CTX sha2;
    SHA512_CTX sha512;
    keccak_state sha3;
  } d;
};

struct crypto_xof_t {
  keccak_state s;
};

namespace {

struct algorithm_info {
  const char *name;
  size_t length;
};

// Indexed by digest_algorithm_t, so the order must follow the enumeration; the lengths also bound
// how much output a caller may request.
constexpr algorithm_info kAlgorithms[N_DIGEST_ALGORITHMS] = {
  {"sha1", DIGEST_LEN},        {"sha256", DIGEST256_LEN},   {"sha512", DIGEST512_LEN},
  {"sha3-256", DIGEST256_LEN}, {"sha3-512", DIGEST512_LEN},
};

inline bool algorithm_ok(digest_algorithm_t alg)
{
  // The unsigned cast turns a negative value into a huge one, so a single comparison refuses both
  // ends.
  return unsigned(alg) < N_DIGEST_ALGORITHMS;
}

// The offset of a union member plus its size, which covers the tag, any padding and that one
// state.
#define END_OF_FIELD(f) (offsetof(crypto_digest_t, f) + sizeof(crypto_digest_t::f))

// Bytes of an object of this algorithm: the header and its own state only.
size_t crypto_digest_alloc_bytes(digest_algorithm_t alg)
{
  switch (alg) {
  case DIGEST_SHA1:
    return END_OF_FIELD(d.sha1);
  case DIGEST_SHA256:
    return END_OF_FIELD(d.sha2);
  case DIGEST_SHA512:
    return END_OF_FIELD(d.sha512);
  case DIGEST_SHA3_256:
  case DIGEST_SHA3_512:
    return END_OF_FIELD(d.sha3);
  }
  // A value outside the table means the object was overwritten.
  log_err(LD_BUG, "Running digest with unknown algorithm %d.", int(alg));
  zub_require_unreached();
}

// The end of the union is the end of its largest state, so this guarantees at compile time that a
// checkpoint has room for each algorithm.
static_assert(END_OF_FIELD(d) <= sizeof(crypto_digest_checkpoint_t::mem));

crypto_digest_t *crypto_digest_new_internal(digest_algorithm_t alg)
{
  // The block may be shorter than sizeof(crypto_digest_t), so these objects must not be copied by
  // plain assignment or wiped by sizeof, which could run past the end.
  auto *r = static_cast<crypto_digest_t *>(zub_malloc(crypto_digest_alloc_bytes(alg)));
  r->algorithm = alg;
  int ok = 1;
  switch (alg) {
  case DIGEST_SHA1:
    ok = SHA1_Init(&r->d.sha1);
    break;
  case DIGEST_SHA256:
    ok = SHA256_Init(&r->d.sha2);
    break;
  case DIGEST_SHA512:
    ok = SHA512_Init(&r->d.sha512);
    break;
  case DIGEST_SHA3_256:
    // The keccak calls report success as 0 and the SHA calls as 1; the comparison brings both to
    // the same sense.
    ok = keccak_digest_init(&r->d.sha3, 256) == 0;
    break;
  case DIGEST_SHA3_512:
    ok = keccak_digest_init(&r->d.sha3, 512) == 0;
    break;
  }
  zub_require(ok);
  return r;
}

// Callers may pass null with length 0; the libraries want a pointer.
const void *nonnull(const void *p)
{
  // Static, so that the returned address stays valid after the call.
  static const uint8_t empty = 0;
  return p ? p : &empty;
}

} // namespace

// One-shot digests through the plain contexts: the library's one-shot calls
// look the algorithm up (under a global lock) on every call, which costs
// more than the digest of a short text.
namespace {
// The context type is deduced from the three functions, which must therefore belong to the same
// algorithm. The chain stops at the first failing step, so on -1 the output may not have been
// written.
template <class Ctx>
int one_shot(int (*init)(Ctx *), int (*update)(Ctx *, const void *, size_t),
             int (*final)(unsigned char *, Ctx *), unsigned char *out, const void *in, size_t len)
{
  Ctx ctx;
  const int ok = init(&ctx) && update(&ctx, in, len) && final(out, &ctx);
  // The context can still hold parts of the input, so it is wiped on failure as well.
  memwipe(&ctx, 0, sizeof(ctx));
  return ok ? 0 : -1;
}
} // namespace

int crypto_digest(char *digest, const char *m, size_t len)
{
  zub_require(m);
  zub_require(digest);
  return one_shot(SHA1_Init, SHA1_Update, SHA1_Final, reinterpret_cast<unsigned char *>(digest),
                  m, len);
}

int crypto_digest256(char *digest, const char *m, size_t len, digest_algorithm_t algorithm)
{
  zub_require(m);
  zub_require(digest);
  // Both algorithms give 32 bytes; one of another length is fatal here, because the output carries
  // no size to check against.
  zub_require(algorithm == DIGEST_SHA256 || algorithm == DIGEST_SHA3_256);
  auto *in = reinterpret_cast<const unsigned char *>(m);
  auto *out = reinterpret_cast<unsigned char *>(digest);
  if (algorithm == DIGEST_SHA256)
    return one_shot(SHA256_Init, SHA256_Update, SHA256_Final, out, in, len);
  return sha3_256(out, DIGEST256_LEN, in, len) == 0 ? 0 : -1;
}

int crypto_digest512(char *digest, const char *m, size_t len, digest_algorithm_t algorithm)
{
  zub_require(m);
  zub_require(digest);
  zub_require(algorithm == DIGEST_SHA512 || algorithm == DIGEST_SHA3_512);
  auto *in = reinterpret_cast<const unsigned char *>(m);
  auto *out = reinterpret_cast<unsigned char *>(digest);
  if (algorithm == DIGEST_SHA512)
    return one_shot(SHA512_Init, SHA512_Update, SHA512_Final, out, in, len);
  return sha3_512(out, DIGEST512_LEN, in, len) == 0 ? 0 : -1;
}

int crypto_common_digests(common_digests_t *ds_out, const char *m, size_t len)
{
  zub_require(ds_out);
  // Clearing first leaves zeros, not old contents, in the slots that are not filled, including
  // when a digest fails part-way.
  memset(ds_out, 0, sizeof(*ds_out));
  if (crypto_digest(ds_out->d[DIGEST_SHA1], m, len) < 0)
    return -1;
  if (crypto_digest256(ds_out->d[DIGEST_SHA256], m, len, DIGEST_SHA256) < 0)
    return -1;
  return 0;
}

const char *crypto_digest_algorithm_get_name(digest_algorithm_t alg)
{
  if (algorithm_ok(alg))
    return kAlgorithms[alg].name;
  // An unknown value gets a placeholder name here, so that a log message can still be written;
  // crypto_digest_algorithm_get_length treats the same value as fatal.
  zub_unreachable_once();
  return "??unknown_digest??";
}

int crypto_digest_algorithm_parse_name(const char *name)
{
  // The match is exact and case-sensitive, and the index found is the algorithm's value:
  // "sha3-256" gives 3, "SHA3-256" gives -1.
  for (int i = 0; i < N_DIGEST_ALGORITHMS; ++i)
    if (!strcmp(name, kAlgorithms[i].name))
      return i;
  return -1;
}

size_t crypto_digest_algorithm_get_length(digest_algorithm_t alg)
{
  if (!algorithm_ok(alg)) {
    log_err(LD_BUG, "Unknown digest algorithm %d.", int(alg));
    zub_require_unreached();
  }
  return kAlgorithms[alg].length;
}

crypto_digest_t *crypto_digest_new(void)
{
  return crypto_digest_new_internal(DIGEST_SHA1);
}

crypto_digest_t *crypto_digest256_new(digest_algorithm_t algorithm)
{
  zub_require(algorithm == DIGEST_SHA256 || algorithm == DIGEST_SHA3_256);
  return crypto_digest_new_internal(algorithm);
}

crypto_digest_t *crypto_digest512_new(digest_algorithm_t algorithm)
{
  zub_require(algorithm == DIGEST_SHA512 || algorithm == DIGEST_SHA3_512);
  return crypto_digest_new_internal(algorithm);
}

void crypto_digest_free_(crypto_digest_t *digest)
{
  if (!digest)
    return;
  // The length is worked out from the tag before the wipe erases it.
  memwipe(digest, 0, crypto_digest_alloc_bytes(digest->algorithm));
  zub_free_(digest);
}

void crypto_digest_add_bytes(crypto_digest_t *digest, const char *data, size_t len)
{
  zub_require(digest);
  zub_require(data);
  // Starts as failure, so an algorithm that no case handles cannot pass the check at the end.
  int ok = 0;
  switch (digest->algorithm) {
  case DIGEST_SHA1:
    ok = SHA1_Update(&digest->d.sha1, data, len);
    break;
  case DIGEST_SHA256:
    ok = SHA256_Update(&digest->d.sha2, data, len);
    break;
  case DIGEST_SHA512:
    ok = SHA512_Update(&digest->d.sha512, data, len);
    break;
  case DIGEST_SHA3_256:
  case DIGEST_SHA3_512:
    ok = keccak_digest_update(&digest->d.sha3, reinterpret_cast<const uint8_t *>(data), len) == 0;
    break;
  default:
    // Ignoring the bytes would hand out a wrong digest later.
    (void)crypto_digest_alloc_bytes(digest->algorithm);
  }
  // Bytes the library did not take would leave a wrong digest behind.
  zub_require(ok);
}

// Reads the digest of the bytes added so far. A shorter out_len truncates: asking for 4 bytes of a
// SHA-1 digest gives the first 4 of its 20. Length 0 returns before out is examined, so out may be
// null then.
void crypto_digest_get_digest(crypto_digest_t *digest, char *out, size_t out_len)
{
  zub_require(digest);
  zub_require(out_len <= crypto_digest_algorithm_get_length(digest->algorithm));
  if (out_len == 0)
    return;
  zub_require(out);
  if (digest->algorithm == DIGEST_SHA3_256 || digest->algorithm == DIGEST_SHA3_512) {
    int i = keccak_digest_sum(&digest->d.sha3, reinterpret_cast<uint8_t *>(out), out_len);
    zub_require(i == 0);
    return;
  }
  // Finalise a copy so that the object keeps running.
  unsigned char r[DIGEST512_LEN];
  // A full-sized object on the stack, of which only the part belonging to the algorithm is filled,
  // because the source allocation may end there.
  crypto_digest_t tmp;
  memcpy(&tmp, digest, crypto_digest_alloc_bytes(digest->algorithm));
  int ok = 0;
  switch (digest->algorithm) {
  case DIGEST_SHA1:
    ok = SHA1_Final(r, &tmp.d.sha1);
    break;
  case DIGEST_SHA256:
    ok = SHA256_Final(r, &tmp.d.sha2);
    break;
  case DIGEST_SHA512:
    ok = SHA512_Final(r, &tmp.d.sha512);
    break;
  default:
    // The SHA-3 algorithms returned above, and the length check has already stopped unknown
    // values.
    zub_require_unreached();
  }
  // Never hand out whatever the buffer held.
  zub_require(ok);
  memcpy(out, r, out_len);
  // Wipes as many bytes as the finalisation wrote, which can be more than the caller asked for.
  memwipe(r, 0, crypto_digest_algorithm_get_length(digest->algorithm));
  memwipe(&tmp, 0, crypto_digest_alloc_bytes(digest->algorithm));
}

// The duplicate has its own state, so bytes added to one object do not reach the other, and each
// is freed separately.
crypto_digest_t *crypto_digest_dup(const crypto_digest_t *digest)
{
  zub_require(digest);
  return static_cast<crypto_digest_t *>(
      zub_memdup(digest, crypto_digest_alloc_bytes(digest->algorithm)));
}

void crypto_digest_checkpoint(crypto_digest_checkpoint_t *checkpoint,
                              const crypto_digest_t *digest)
{
  zub_require(checkpoint);
  zub_require(digest);
  const size_t bytes = crypto_digest_alloc_bytes(digest->algorithm);
  zub_require(bytes <= sizeof(checkpoint->mem));
  // The tag is saved along with the state, which lets crypto_digest_restore recognise a checkpoint
  // of another algorithm.
  memcpy(checkpoint->mem, digest, bytes);
}

void crypto_digest_restore(crypto_digest_t *digest, const crypto_digest_checkpoint_t *checkpoint)
{
  zub_require(digest);
  zub_require(checkpoint);
  // A state of another algorithm would be larger than this object.
  digest_algorithm_t saved;
  // The tag is copied out because mem is raw storage. A SHA-256 checkpoint offered to a SHA-1
  // object stops at the next line instead of writing past its allocation.
  memcpy(&saved, checkpoint->mem, sizeof(saved));
  zub_require(saved == digest->algorithm);
  memcpy(digest, checkpoint->mem, crypto_digest_alloc_bytes(digest->algorithm));
}

void crypto_digest_assign(crypto_digest_t *into, const crypto_digest_t *from)
{
  zub_require(into);
  zub_require(from);
  // Equal algorithms mean equal allocation sizes, so the copy fits exactly.
  zub_require(into->algorithm == from->algorithm);
  memcpy(into, from, crypto_digest_alloc_bytes(from->algorithm));
}

// Hashes prepend, the strings in list order, then append, without their terminating NULs and with
// nothing in between. The lists "ab", "c" and "a", "bc" therefore give the same digest, and a
// caller that needs boundaries puts them into the strings.
void crypto_digest_smartlist_prefix(char *digest_out, size_t len_out, const char *prepend,
                                    const smartlist_t *lst, const char *append,
                                    digest_algorithm_t alg)
{
  zub_require(lst);
  zub_require(len_out <= crypto_digest_algorithm_get_length(alg));
  crypto_digest_t *d = crypto_digest_new_internal(alg);
  if (prepend)
    crypto_digest_add_bytes(d, prepend, strlen(prepend));
  for (int i = 0; i < smartlist_len(lst); ++i) {
    auto *s = static_cast<const char *>(smartlist_get(lst, i));
    crypto_digest_add_bytes(d, s, strlen(s));
  }
  if (append)
    crypto_digest_add_bytes(d, append, strlen(append));
  crypto_digest_get_digest(d, digest_out, len_out);
  crypto_digest_free(d);
}

void crypto_digest_smartlist(char *digest_out, size_t len_out, const smartlist_t *lst,
                             const char *append, digest_algorithm_t alg)
{
  crypto_digest_smartlist_prefix(digest_out, len_out, nullptr, lst, append, alg);
}

// Computes H((k ^ 0x5c) | H((k ^ 0x36) | msg)), where k is the key brought to the 64-byte block
// size. The 32-byte result goes to hmac_out.
void crypto_hmac_sha256(char *hmac_out, const char *key, size_t key_len, const char *msg,
                        size_t msg_len)
{
  zub_require(key_len < INT_MAX);
  zub_require(msg_len < INT_MAX);
  zub_require(hmac_out);
  zub_require(key || key_len == 0);
  zub_require(msg || msg_len == 0);
  // RFC 2104 over the plain SHA-256 context: the library's one-shot HMAC
  // looks its algorithms up on every call, which costs several times the
  // hashing of the short messages the circuit handshakes authenticate.
  unsigned char k[SHA256_CBLOCK] = {0};
  unsigned char pad[SHA256_CBLOCK];
  unsigned char inner[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  int ok = 1;
  // A key longer than a block is replaced by its digest: 100 bytes become 32 followed by 32 zeros.
  // A key of exactly 64 bytes is used as it is, and shorter ones keep the zero padding.
  if (key_len > sizeof(k))
    ok &= SHA256(reinterpret_cast<const unsigned char *>(key), key_len, k) != nullptr;
  else if (key_len)
    memcpy(k, key, key_len);
  for (size_t i = 0; i < sizeof(pad); ++i)
    pad[i] = k[i] ^ 0x36;
  // Failures accumulate in ok without an early exit, so the wipes below run whatever happened.
  ok &= SHA256_Init(&ctx);
  ok &= SHA256_Update(&ctx, pad, sizeof(pad));
  ok &= SHA256_Update(&ctx, nonnull(msg), msg_len);
  ok &= SHA256_Final(inner, &ctx);
  for (size_t i = 0; i < sizeof(pad); ++i)
    pad[i] = k[i] ^ 0x5c;
  // The same context is started afresh for the outer hash, once the inner digest has been taken
  // from it.
  ok &= SHA256_Init(&ctx);
  ok &= SHA256_Update(&ctx, pad, sizeof(pad));
  ok &= SHA256_Update(&ctx, inner, sizeof(inner));
  ok &= SHA256_Final(reinterpret_cast<unsigned char *>(hmac_out), &ctx);
  memwipe(k, 0, sizeof(k));
  memwipe(pad, 0, sizeof(pad));
  memwipe(inner, 0, sizeof(inner));
  memwipe(&ctx, 0, sizeof(ctx));
  // Never hand out whatever the buffer held.
  zub_require(ok);
}

// Computes SHA3-256 over the key length, the key and the message. The length prefix fixes where
// the key ends, so the key "ab" with message "c" and the key "a" with message "bc" hash different
// input.
void crypto_mac_sha3_256(uint8_t *mac_out, size_t len_out, const uint8_t *key, size_t key_len,
                         const uint8_t *msg, size_t msg_len)
{
  zub_require(mac_out);
  zub_require(key);
  zub_require(msg);
  uint8_t prefix[8];
  // Written big-endian whatever the machine's byte order: a 32-byte key gives seven zero bytes,
  // then 0x20.
  for (int i = 0; i < 8; ++i)
    prefix[i] = uint8_t(uint64_t(key_len) >> (56 - 8 * i));
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA3_256);
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(prefix), sizeof(prefix));
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(key), key_len);
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(msg), msg_len);
  // The digest call limits len_out to 32; a smaller value truncates the MAC.
  crypto_digest_get_digest(d, reinterpret_cast<char *>(mac_out), len_out);
  crypto_digest_free(d);
}

// Absorb the whole input with crypto_xof_add_bytes before squeezing output. The functions that
// follow return nothing, so an error from the keccak code is fatal instead of leaving the caller
// with bad bytes.
crypto_xof_t *crypto_xof_new(void)
{
  auto *xof = static_cast<crypto_xof_t *>(zub_malloc(sizeof(crypto_xof_t)));
  int i = keccak_xof_init(&xof->s, 256);
  zub_require(i == 0);
  return xof;
}

void crypto_xof_add_bytes(crypto_xof_t *xof, const uint8_t *data, size_t len)
{
  int i = keccak_xof_absorb(&xof->s, data, len);
  zub_require(i == 0);
}

void crypto_xof_squeeze_bytes(crypto_xof_t *xof, uint8_t *out, size_t len)
{
  int i = keccak_xof_squeeze(&xof->s, out, len);
  zub_require(i == 0);
}

void crypto_xof_free_(crypto_xof_t *xof)
{
  if (!xof)
    return;
  // An XOF object is allocated at its full size, so sizeof is the right length here, unlike for a
  // running digest.
  memwipe(xof, 0, sizeof(*xof));
  zub_free_(xof);
}
