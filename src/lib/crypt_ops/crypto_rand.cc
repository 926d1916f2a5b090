// The generator-method calls are the library's own way to tell whether an
// engine replaced its generator.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/crypt_ops/crypto_rand.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand_internal.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"

// Once false it stays false here: installing other entropy sources does not set it back, so a new
// set would then be asked only through its open_fn.
std::atomic<bool> getrandom_works{true};

namespace {

// Counts tries that gave an all-zero buffer; finding no source at all ends the search at once.
constexpr int kMaxStrongEntropyAttempts = 3;
constexpr size_t kStrongestBlock = DIGEST512_LEN;
// Tried in this order, and the first one that opens decides the result.
const char *const kEntropyFiles[] = {"/dev/srandom", "/dev/urandom", "/dev/random"};

long real_getrandom(void *buf, size_t len, unsigned flags)
{
  return getrandom(buf, len, flags);
}

int real_open(const char *path, int flags)
{
  return open(path, flags);
}

const crypto_entropy_sources_t kRealSources = {real_getrandom, real_open};
std::atomic<const crypto_entropy_sources_t *> entropy_sources{&kRealSources};

// Fills out from getrandom, or returns -1 to send the caller to the device files. After one
// lasting failure the flag skips the call, so the notice is not logged again on each request.
int crypto_strongest_rand_syscall(uint8_t *out, size_t out_len)
{
  if (!getrandom_works.load(std::memory_order_relaxed))
    return -1;
  const crypto_entropy_sources_t *src = entropy_sources.load();
  long ret;
  // An interrupted or not yet ready call is repeated and does not count as a failure. errno is
  // cleared first so the test sees this call's value.
  do {
    errno = 0;
    ret = src->getrandom_fn(out, out_len, 0);
  } while (ret < 0 && (errno == EINTR || errno == EAGAIN));
  if (ret < 0) {
    if (errno == ENOSYS) {
      log_notice(LD_CRYPTO,
                 "Can't get entropy from getrandom(). You are running a version of Zub built "
                 "to support getrandom(), but the kernel doesn't implement this "
                 "function--probably because it is too old? Trying fallback method instead.");
    } else {
      log_notice(LD_CRYPTO, "Can't get entropy from getrandom(): %s. Trying fallback method instead.",
                 strerror(errno));
    }
    getrandom_works.store(false, std::memory_order_relaxed);
    return -1;
  }
  // A short result stops the process. Linux returns requests of up to 256 bytes whole, and the
  // callers here ask for 32 and 64.
  zub_require(ret == (long)out_len);
  return 0;
}

// Reads from the first device file that opens. A short read from it fails the whole call and does
// not move on to the next name.
int crypto_strongest_rand_fallback(uint8_t *out, size_t out_len)
{
  const crypto_entropy_sources_t *src = entropy_sources.load();
  for (const char *name : kEntropyFiles) {
    log_debug(LD_FS, "Considering %s as entropy source", name);
    int fd = src->open_fn(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    log_info(LD_CRYPTO, "Reading entropy from \"%s\"", name);
    const ssize_t n = read_all_from_fd(fd, reinterpret_cast<char *>(out), out_len);
    close(fd);
    if (n != ssize_t(out_len)) {
      log_notice(LD_CRYPTO, "Error reading from entropy source %s (read only %lu bytes).", name,
                 n < 0 ? 0ul : (unsigned long)n);
      return -1;
    }
    return 0;
  }
  return -1;
}

// Mixes the library's own polling with 32 bytes of OS entropy. One of the two may fail; the result
// is 0 only if the library then reports itself seeded.
int crypto_seed_openssl_rng(void)
{
  int rand_poll_ok = RAND_poll();
  if (rand_poll_ok == 0)
    log_warn(LD_CRYPTO, "RAND_poll() failed.");
  uint8_t buf[32];
  int load_entropy_ok = crypto_strongest_rand_raw(buf, sizeof(buf)) == 0;
  if (load_entropy_ok)
    RAND_seed(buf, sizeof(buf));
  memwipe(buf, 0, sizeof(buf));
  if (rand_poll_ok == 0 && !load_entropy_ok)
    return -1;
  return RAND_status() == 1 ? 0 : -1;
}

} // namespace

// Only the pointer is kept, so the set must stay alive for as long as it is installed. The
// returned pointer can be passed back in to restore the earlier set.
const crypto_entropy_sources_t *
crypto_rand_set_entropy_sources(const crypto_entropy_sources_t *sources)
{
  return entropy_sources.exchange(sources ? sources : &kRealSources);
}

int crypto_strongest_rand_raw(uint8_t *out, size_t out_len)
{
  // Clearing first means that a source which claims success without writing leaves zeros, and the
  // test below catches it.
  memwipe(out, 0, out_len);
  for (int i = 0; i < kMaxStrongEntropyAttempts; ++i) {
    if (crypto_strongest_rand_syscall(out, out_len) != 0 &&
        crypto_strongest_rand_fallback(out, out_len) != 0) {
      log_warn(LD_CRYPTO, "Cannot get strong entropy: no entropy source found.");
      return -1;
    }
    // A true random buffer of 32 bytes is all zero with a chance of 2^-256, so zeros are taken as
    // a source that did not work.
    if (!zub_mem_is_zero(out, out_len))
      return 0;
  }
  log_warn(LD_CRYPTO, "Strong OS entropy returned all zero buffer.");
  return -1;
}

// Each pass hashes 192 bytes with SHA-512: 64 from the library generator, 64 zeros and 64 fresh
// from the OS. The output thus does not rest on one generator alone. For out_len 100 the first
// pass writes 64 bytes straight to out and the second copies 36 of its 64 from tmp.
void crypto_strongest_rand(uint8_t *out, size_t out_len)
{
  zub_require(out);
  uint8_t inp[3 * kStrongestBlock];
  uint8_t tmp[kStrongestBlock];
  while (out_len) {
    crypto_rand_unmocked(reinterpret_cast<char *>(inp), kStrongestBlock);
    memset(inp + kStrongestBlock, 0, kStrongestBlock);
    if (crypto_strongest_rand_raw(inp + 2 * kStrongestBlock, kStrongestBlock) < 0) {
      log_err(LD_CRYPTO, "Failed to load strong entropy when generating an important key. "
                         "Exiting.");
      zub_require_unreached();
    }
    const size_t n = out_len < kStrongestBlock ? out_len : kStrongestBlock;
    char *dest = n == kStrongestBlock ? reinterpret_cast<char *>(out) : reinterpret_cast<char *>(tmp);
    int r = crypto_digest512(dest, reinterpret_cast<const char *>(inp), sizeof(inp), DIGEST_SHA512);
    zub_require(r == 0);
    if (dest != reinterpret_cast<char *>(out))
      memcpy(out, tmp, n);
    out += n;
    out_len -= n;
  }
  memwipe(tmp, 0, sizeof(tmp));
  memwipe(inp, 0, sizeof(inp));
}

int crypto_seed_rng(void)
{
  return crypto_seed_openssl_rng();
}

// A return of 1 tells the caller that the generator in use has changed, so it may need seeding
// again.
int crypto_force_rand_ssleay(void)
{
  const RAND_METHOD *default_method = RAND_OpenSSL();
  if (RAND_get_rand_method() != default_method) {
    log_notice(LD_CRYPTO, "It appears that one of our engines has provided a replacement the "
                          "OpenSSL RNG. Resetting it to the default implementation.");
    RAND_set_rand_method(default_method);
    return 1;
  }
  return 0;
}

void crypto_rand(char *to, size_t n)
{
  crypto_rand_unmocked(to, n);
}

void crypto_rand_unmocked(char *to, size_t n)
{
  // Comes before the pointer check, so a null pointer is accepted with a length of 0.
  if (n == 0)
    return;
  // RAND_bytes takes its length as an int.
  zub_require(n < INT_MAX);
  zub_require(to);
  // Never leave earlier contents behind if the generator fails; and any
  // result but 1 is a failure.
  memset(to, 0, n);
  int r = RAND_bytes(reinterpret_cast<unsigned char *>(to), int(n));
  zub_require(r == 1);
}
