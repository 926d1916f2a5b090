// Onion-service descriptors beside their limits:
// - a client's decode of a descriptor of 20 introduction points with client
//   authorization, beside the primitives it cannot do without on the same
//   bytes: one Ed25519 verification per signature (the document, its
//   signing certificate, two certificates per point), the X25519
//   of the cookie search (libsodium), the three SHAKE-256 derivations,
//   AES-256-CTR over both layers and the cookie and SHA3-256 over both MAC
//   inputs (OpenSSL);
// - a directory's store of such a descriptor (outer layer only) beside its
//   two Ed25519 verifications, the signing certificate and the document.
// Each pair ends with its time ratio, ours over the limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_descriptor_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/wallclock/wallclock.h"
#include "support/bench_ratio.h"
#include "support/hs_desc_builder.h"

namespace {

// One fixed instant serves as the approximate clock, the builder's time for the client descriptor
// and the time of the directory uploads, so the ages the code computes do not depend on the day
// the benchmark runs.
constexpr time_t kNow = 1700000000;
constexpr int kPoints = 20;

// make_descriptor() fills these three and `in` once, before the first benchmark; the timed loops
// then read them, and make_uploads() signs with the same `keys`.
hsdesc::ServiceKeys keys;
hsdesc::ClientKeys client;
std::string encoded;

// The bytes each primitive of the limit works on, taken from `encoded`.
struct limit_input_t {
  // What one Ed25519 check needs: the signed bytes, the 64-byte signature and the 32-byte public
  // key it is checked against.
  struct sig_t {
    std::string msg;
    uint8_t sig[64];
    uint8_t pk[32];
  };
  // With 20 points this ends at 2 + 2 * 20 = 42 entries. The directory's limit picks entries 0 and
  // 1 by index, so the order in which make_descriptor() pushes them must stay.
  std::vector<sig_t> sigs;  // the document's first, then the signing certificate's
  std::string middle_xof, inner_xof, cookie_xof;
  std::string middle_ct, inner_ct;
  std::string middle_mac_in, inner_mac_in;
  uint8_t key[32], iv[16];
  uint8_t ephemeral[32];
} in;

// The buffer starts at the length of the text, more than base64 can decode to, and shrinks to the
// count returned. A negative result gives an empty string.
std::string b64decode(const std::string &text)
{
  std::string out(text.size(), '\0');
  const int n = base64_decode(out.data(), out.size(), text.data(), text.size());
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// Decodes the body between the BEGIN line and "-----END". Precondition: the text holds the keyword
// alone at the end of a line, with the BEGIN line of this type directly after it.
std::string object_after(const std::string &text, const std::string &keyword,
                         const std::string &type)
{
  const std::string begin = keyword + "\n-----BEGIN " + type + "-----\n";
  const size_t from = text.find(begin) + begin.size();
  return b64decode(text.substr(from, text.find("-----END", from) - from));
}

std::string bytes_of(const zub_cert_t *cert)
{
  return std::string(reinterpret_cast<const char *>(cert->encoded), cert->encoded_len);
}

// A certificate ends in its 64-byte signature, and everything before it is the signed message: 140
// bytes split into 76 and 64. The certificate must therefore be at least 64 bytes long.
void add_cert_sig(const std::string &cert, const uint8_t *signing_pk)
{
  limit_input_t::sig_t s;
  s.msg = cert.substr(0, cert.size() - 64);
  memcpy(s.sig, cert.data() + cert.size() - 64, 64);
  memcpy(s.pk, signing_pk, 32);
  in.sigs.push_back(s);
}

// Big-endian, most significant byte first: be8(32) is seven zero bytes and then 0x20.
std::string be8(uint64_t v)
{
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i)
    s[i] = char(v >> (56 - 8 * i));
  return s;
}

// Builds one descriptor, encodes it, then cuts the primitives' inputs out of the text and the
// still living structure. `desc` can be freed only at the end, because the certificates, the inner
// plaintext and the ephemeral key are all read from it.
void make_descriptor()
{
  update_approx_time(kNow);
  keys = hsdesc::ServiceKeys::make(18000);
  client = hsdesc::ClientKeys::make();
  hsdesc::Options o;
  o.now = kNow;
  o.n_intro_points = kPoints;
  o.client = &client;
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN];
  hs_descriptor_t *desc = hsdesc::build(keys, o, cookie);
  encoded = hsdesc::encode(desc, keys, cookie);

  // The limit's inputs, the sizes the decoder meets.
  const size_t sig_at = encoded.find("\nsignature ");
  limit_input_t::sig_t doc;
  // The signature covers a prefix and the text up to and including the newline before "signature".
  // sig_at points at that newline, so the + 1 keeps it in the message.
  doc.msg = HS_DESC_SIG_PREFIX + encoded.substr(0, sig_at + 1);
  // "\nsignature " is 11 characters, which puts the base64 at sig_at + 11. Unpadded, 64 bytes are
  // 512 bits, or 86 characters of 6 bits.
  memcpy(doc.sig, b64decode(encoded.substr(sig_at + 11, 86)).data(), 64);
  memcpy(doc.pk, keys.signing.pubkey.pubkey, 32);
  in.sigs.push_back(doc);
  // Keys form a chain here: the blinded key checks the signing key's certificate, and the signing
  // key checks the document and both certificates of each point.
  add_cert_sig(bytes_of(desc->plaintext_data.signing_key_cert), keys.blinded.pubkey.pubkey);
  SMARTLIST_FOREACH_BEGIN(desc->encrypted_data.intro_points, const hs_desc_intro_point_t *, ip)
  {
    add_cert_sig(bytes_of(ip->auth_key_cert), keys.signing.pubkey.pubkey);
    add_cert_sig(bytes_of(ip->enc_key_cert), keys.signing.pubkey.pubkey);
  }
  SMARTLIST_FOREACH_END(ip);

  const std::string middle_blob = object_after(encoded, "superencrypted", "MESSAGE");
  const std::string subcred(reinterpret_cast<const char *>(keys.subcredential), 32);
  const std::string blinded(reinterpret_cast<const char *>(keys.blinded.pubkey.pubkey), 32);
  in.middle_xof =
      blinded + subcred + be8(42) + middle_blob.substr(0, 16) + "hsdir-superencrypted-data";
  // The blob is 16 leading bytes, the ciphertext and 32 trailing bytes, hence the 48: a blob of
  // 10048 bytes leaves 10000 of ciphertext.
  in.middle_ct = middle_blob.substr(16, middle_blob.size() - 48);
  // Each field before the ciphertext carries its length in 8 bytes, so 8 + 32 + 8 + 16 = 64 bytes
  // precede it. Hashing time follows the length and not the content, so a constant fill does for
  // the key.
  in.middle_mac_in =
      be8(32) + std::string(32, 'k') + be8(16) + middle_blob.substr(0, 16) + in.middle_ct;
  char *inner_plain = get_inner_encrypted_layer_plaintext(desc);
  // Encryption in counter mode keeps the length, so the inner ciphertext is made as long as the
  // plaintext the encoder would produce.
  in.inner_ct.assign(strlen(inner_plain), 'c');
  zub_free(inner_plain);
  in.inner_xof = blinded + std::string(16, 'c') + subcred + be8(42) + std::string(16, 's') +
                 "hsdir-encrypted-data";
  in.inner_mac_in = be8(32) + std::string(32, 'k') + be8(16) + std::string(16, 's') + in.inner_ct;
  in.cookie_xof = subcred + std::string(32, 'x');
  memcpy(in.ephemeral, desc->superencrypted_data.auth_ephemeral_pubkey.public_key, 32);
  memset(in.key, 7, sizeof(in.key));
  memset(in.iv, 9, sizeof(in.iv));
  hs_descriptor_free(desc);
}

// out_len may be at most 80, the size of the local buffer; the callers ask for 80 and 40.
void shake(const std::string &msg, size_t out_len)
{
  unsigned char out[80];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, msg.data(), msg.size());
  EVP_DigestFinalXOF(ctx, out, out_len);
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(out);
}

void sha3(const std::string &msg)
{
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(msg.data(), msg.size(), out, &len, EVP_sha3_256(), nullptr);
  benchmark::DoNotOptimize(out);
}

// `out` must already be as long as `msg`. Counter mode adds no padding, so one update writes
// everything and no final call is needed. The key schedule is set up anew on each call and counts
// towards the limit.
void aes_ctr(const std::string &msg, std::string &out)
{
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, in.key, in.iv);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                    reinterpret_cast<const unsigned char *>(msg.data()), int(msg.size()));
  EVP_CIPHER_CTX_free(ctx);
  benchmark::DoNotOptimize(out.data());
}

// Through the Ed25519 back end start-up chose, the fastest we have.
bool verify(const limit_input_t::sig_t &s)
{
  ed25519_signature_t sig;
  ed25519_public_key_t pk;
  memcpy(sig.sig, s.sig, sizeof(sig.sig));
  memcpy(pk.pubkey, s.pk, sizeof(pk.pubkey));
  // ed25519_checksig() answers 0 for a good signature, which becomes true here.
  return ed25519_checksig(&sig, reinterpret_cast<const uint8_t *>(s.msg.data()), s.msg.size(),
                          &pk) == 0;
}

void BM_client_decode_zub(benchmark::State &state)
{
  for (auto _ : state) {
    hs_descriptor_t *desc = nullptr;
    // The point count is checked as well as the return value, so a decode that yields fewer than
    // all 20 points stops the run instead of being timed. `desc` is looked at only when the call
    // did not fail.
    if (hs_desc_decode_descriptor(encoded.c_str(), keys.subcredential, &client.kp.seckey, &desc) <
            0 ||
        smartlist_len(desc->encrypted_data.intro_points) != kPoints) {
      state.SkipWithError("decode failed");
      break;
    }
    hs_descriptor_free(desc);
  }
}

void BM_client_decode_primitives_limit(benchmark::State &state)
{
  // Output buffers are allocated before the loop, so their allocation stays out of the limit's
  // time.
  std::string middle_out(in.middle_ct.size(), '\0'), inner_out(in.inner_ct.size(), '\0');
  std::string cookie_out(16, '\0');
  const std::string cookie_in(16, 'e');
  for (auto _ : state) {
    for (const auto &s : in.sigs)
      benchmark::DoNotOptimize(verify(s));
    shake(in.middle_xof, 80);
    sha3(in.middle_mac_in);
    aes_ctr(in.middle_ct, middle_out);
    unsigned char shared[32];
    // The result is not passed on to the next derivation: each primitive runs on input prepared
    // beforehand, and only the amount of work has to match the decode.
    benchmark::DoNotOptimize(crypto_scalarmult(shared, client.kp.seckey.secret_key, in.ephemeral));
    shake(in.cookie_xof, 40);
    aes_ctr(cookie_in, cookie_out);
    shake(in.inner_xof, 80);
    sha3(in.inner_mac_in);
    aes_ctr(in.inner_ct, inner_out);
  }
}

// Descriptors of rising revisions, so that every store is a new one.
std::vector<std::string> uploads;

// Needs the keys that make_descriptor() made. All 64 descriptors share them and differ in
// revision.
void make_uploads()
{
  hsdesc::Options o;
  o.now = kNow;
  o.n_intro_points = kPoints;
  for (uint64_t rev = 1; rev <= 64; ++rev) {
    o.revision = rev;
    hs_descriptor_t *desc = hsdesc::build(keys, o);
    uploads.push_back(hsdesc::encode(desc, keys));
    hs_descriptor_free(desc);
  }
}

void BM_hsdir_store_zub(benchmark::State &state)
{
  size_t i = 0;
  for (auto _ : state) {
    if (hs_cache_store_as_dir(uploads[i].c_str()) < 0) {
      state.SkipWithError("store refused");
      break;
    }
    // Starting again at revision 1 after 64 would no longer be a rising revision, so the cache is
    // emptied first, with the clock stopped.
    if (++i == uploads.size()) {
      state.PauseTiming();
      hs_cache_free_all();
      hs_cache_init();
      i = 0;
      state.ResumeTiming();
    }
  }
  // The library may call this function several times while it settles the iteration count; each
  // call has to find an empty, initialised cache.
  hs_cache_free_all();
  hs_cache_init();
}

void BM_hsdir_store_two_verifications_limit(benchmark::State &state)
{
  // A copy, because its message is replaced below while in.sigs[0] must stay as it is for the
  // client's limit.
  limit_input_t::sig_t doc = in.sigs[0];
  const std::string &text = uploads[0];
  doc.msg = HS_DESC_SIG_PREFIX + text.substr(0, text.find("\nsignature ") + 1);
  const limit_input_t::sig_t &cert = in.sigs[1];
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify(cert));
    benchmark::DoNotOptimize(verify(doc));
  }
}

}  // namespace

BENCHMARK(BM_client_decode_zub);
BENCHMARK(BM_client_decode_primitives_limit);
BENCHMARK(BM_hsdir_store_zub);
BENCHMARK(BM_hsdir_store_two_verifications_limit);

int main(int argc, char **argv)
{
  if (crypto_global_init(0, nullptr, nullptr) < 0 || sodium_init() < 0)
    return 1;
  hs_cache_init();
  make_descriptor();
  make_uploads();
  if (encoded.empty() || uploads.back().empty())
    return 1;
  // Pairs are matched by benchmark name, so renaming one of these functions means changing its
  // string here too.
  const int r = zub_bench::run_with_ratios(
      argc, argv,
      {{"BM_client_decode_zub", "BM_client_decode_primitives_limit"},
       {"BM_hsdir_store_zub", "BM_hsdir_store_two_verifications_limit"}});
  hs_cache_free_all();
  return r;
}
