// TLS links: bulk bytes through byte queues and a TLS pair beside the bare
// socket pair carrying the same bytes and beside the cipher sealing and
// opening them; a full handshake beside the public-key operations it must
// do (an RSA-2048 signature and its check, two P-256 key pairs and two
// agreements).
#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/tls/buffers_tls.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "support/bench_ratio.h"
#include "support/bench_tls_pair.h"

namespace {

// Times 64 KiB transfers and full handshakes, each set beside a baseline that does less, and has
// main pass the name pairs to run_with_ratios. The three bulk benchmarks handle N bytes per
// iteration and report iterations times N, so their rates compare directly. One thread drives both
// ends of a connection, so the transfer loops alternate writing and reading on non-blocking
// sockets. Bulk setup stays ahead of the timed loop, while the handshake benchmarks build their
// session pair or P-256 keys inside it because that is the work measured.
constexpr size_t N = 1 << 16;

using zub_bench::TlsPair;

// Freed with the benchmark that made it.
struct OwnedTlsPair : TlsPair {
  ~OwnedTlsPair() { free_sessions(); }
};

void BM_bulk_socketpair(benchmark::State &state)
{
  int fd[2];
  zub_bench::make_socket_pair(fd);
  std::vector<char> src(N, 'x'), dst(N);
  for (auto _ : state) {
    size_t sent = 0, got = 0;
    // A call that would block returns -1, which both tests ignore, and the next turn tries again;
    // a blocking recv on an empty socket would hang the only thread. Just N bytes are sent per
    // iteration, so got ends at exactly N and nothing is left over for the next one.
    while (got < N) {
      if (sent < N) {
        const ssize_t w = send(fd[1], src.data() + sent, N - sent, 0);
        if (w > 0)
          sent += size_t(w);
      }
      const ssize_t r = recv(fd[0], dst.data(), N, 0);
      if (r > 0)
        got += size_t(r);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  close(fd[0]);
  close(fd[1]);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_bulk_socketpair)->Name("bulk64k/socketpair");

void BM_bulk_tls(benchmark::State &state)
{
  OwnedTlsPair p;
  std::vector<char> src(N, 'x');
  buf_t *out = buf_new(), *in = buf_new();
  for (auto _ : state) {
    buf_add(out, src.data(), N);
    size_t flushlen = N;
    while (buf_datalen(in) < N) {
      // With flushlen down to 0 the client may still hold a write it must repeat, so a nonzero
      // forced size also keeps the flush going; otherwise the loop could wait for bytes that never
      // arrive.
      if (flushlen || zub_tls_get_forced_write_size(p.client))
        buf_flush_to_tls(out, p.client, flushlen, &flushlen);
      buf_read_from_tls(in, p.server, N);
    }
    buf_drain(in, N);
  }
  state.SetLabel(zub_tls_get_ciphersuite_name(p.server));
  buf_free(out);
  buf_free(in);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_bulk_tls)->Name("bulk64k/buf_flush_to_tls+buf_read_from_tls");

// The negotiated cipher alone: seal and open 16 KiB records.
void BM_bulk_cipher(benchmark::State &state)
{
  constexpr size_t REC = 16384;
  std::vector<unsigned char> key(32, 7), iv(12, 9), plain(REC, 'x'), sealed(REC), opened(REC),
      tag(16);
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Four records per iteration: 65536 / 16384.
    for (size_t done = 0; done < N; done += REC) {
      int len;
      // GCM's counter and tag state belong to one message, so each record starts with a new init,
      // while the context itself is reused and its allocation stays untimed.
      EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
      EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), int(REC));
      EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
      EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
      EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), int(REC));
      // The expected tag must be set before the final call, which returns 1 only when it matches.
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
      if (EVP_DecryptFinal_ex(dec, opened.data() + len, &len) != 1)
        abort();
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N));
}
BENCHMARK(BM_bulk_cipher)->Name("bulk64k/aes256gcm_seal+open");

void BM_handshake(benchmark::State &state)
{
  // Generates the identity key and context before timing starts; the same call inside each TlsPair
  // then returns at once.
  zub_bench::init_tls_contexts();
  for (auto _ : state) {
    OwnedTlsPair p;
    benchmark::DoNotOptimize(p.server);
  }
}
BENCHMARK(BM_handshake)->Name("handshake/zub_tls_pair");

void BM_handshake_ops(benchmark::State &state)
{
  EVP_PKEY *rsa = EVP_RSA_gen(2048);
  unsigned char digest[32] = {1}, sig[256];
  for (auto _ : state) {
    // EVP_PKEY_sign reads siglen as the room available and overwrites it with the length used, so
    // it is set again each time. An RSA-2048 signature takes 2048 / 8 = 256 bytes.
    size_t siglen = sizeof(sig);
    EVP_PKEY_CTX *sctx = EVP_PKEY_CTX_new(rsa, nullptr);
    EVP_PKEY_sign_init(sctx);
    EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha256());
    if (EVP_PKEY_sign(sctx, sig, &siglen, digest, sizeof(digest)) != 1)
      abort();
    // Starting a verify operation on the same context discards the signing setup, so padding and
    // digest are set again.
    EVP_PKEY_verify_init(sctx);
    EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_signature_md(sctx, EVP_sha256());
    if (EVP_PKEY_verify(sctx, sig, siglen, digest, sizeof(digest)) != 1)
      abort();
    EVP_PKEY_CTX_free(sctx);

    EVP_PKEY *a = EVP_EC_gen("P-256"), *b = EVP_EC_gen("P-256");
    // One agreement per side: a's private key with b's public key, then the reverse. A P-256
    // secret is 32 bytes, which fills the array exactly.
    for (auto [mine, theirs] : {std::pair{a, b}, std::pair{b, a}}) {
      EVP_PKEY_CTX *d = EVP_PKEY_CTX_new(mine, nullptr);
      unsigned char secret[32];
      size_t slen = sizeof(secret);
      EVP_PKEY_derive_init(d);
      EVP_PKEY_derive_set_peer(d, theirs);
      if (EVP_PKEY_derive(d, secret, &slen) != 1)
        abort();
      EVP_PKEY_CTX_free(d);
    }
    EVP_PKEY_free(a);
    EVP_PKEY_free(b);
  }
  EVP_PKEY_free(rsa);
}
BENCHMARK(BM_handshake_ops)->Name("handshake/rsa2048_sign+verify+2x_p256");

}  // namespace

int main(int argc, char **argv)
{
  // The TLS layer logs (a notice on a library without the oldest ciphers).
  init_logging(1);
  // These strings repeat the names registered above, measured path first and baseline second, so a
  // renamed benchmark has to be renamed here too.
  return zub_bench::run_with_ratios(
      argc, argv,
      {
          {"bulk64k/buf_flush_to_tls+buf_read_from_tls", "bulk64k/socketpair"},
          {"bulk64k/buf_flush_to_tls+buf_read_from_tls", "bulk64k/aes256gcm_seal+open"},
          {"handshake/zub_tls_pair", "handshake/rsa2048_sign+verify+2x_p256"},
      });
}
