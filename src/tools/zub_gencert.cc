// zub-gencert: in a key directory, makes (or reuses) a directory
// authority's RSA identity key, makes a fresh signing key and a certificate
// that binds the two, and prints the v3 identity for DirAuthority lines.
// It asks nothing: the identity key is stored unencrypted, mode 0600, like
// the daemon's own secret keys, and an existing one is never overwritten.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"

namespace {

const char kIdentityFile[] = "authority_identity_key";
const char kSigningFile[] = "authority_signing_key";
const char kCertFile[] = "authority_certificate";
const int kIdentityBits = 3072;
const int kSigningBits = 2048;

void usage(FILE *out)
{
  fprintf(out,
          "Usage: zub-gencert [-d DIR] [-m MONTHS] [-a ADDRESS:PORT]\n"
          "Makes a directory authority's keys and certificate in DIR (default: the current\n"
          "directory): %s (kept when it exists), a new %s and %s.\n"
          "  -d DIR           the key directory\n"
          "  -m MONTHS        the certificate's lifetime in months (default 12)\n"
          "  -a ADDRESS:PORT  the directory address the certificate names\n"
          "  --help           this text\n",
          kIdentityFile, kSigningFile, kCertFile);
}

[[noreturn]] void fail(const std::string &msg)
{
  fprintf(stderr, "zub-gencert: %s\n", msg.c_str());
  exit(1);
}

std::string private_pem(crypto_pk_t *key)
{
  char *pem = nullptr;
  size_t len = 0;
  if (crypto_pk_write_private_key_to_string(key, &pem, &len))
    fail("cannot encode a private key");
  std::string out(pem, strnlen(pem, len));
  memwipe(pem, 0, len);
  zub_free(pem);
  return out;
}

std::string public_pem(crypto_pk_t *key)
{
  char *pem = nullptr;
  size_t len = 0;
  if (crypto_pk_write_public_key_to_string(key, &pem, &len))
    fail("cannot encode a public key");
  std::string out(pem, strnlen(pem, len));
  zub_free(pem);
  return out;
}

// Writes a new file that must not exist yet, mode 0600.
void write_new_file(const std::string &path, const std::string &text)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0)
    fail("cannot create " + path + ": " + strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      close(fd);
      unlink(path.c_str());
      fail("cannot write " + path + ": " + strerror(errno));
    }
    off += size_t(n);
  }
  if (fsync(fd) || close(fd))
    fail("cannot write " + path + ": " + strerror(errno));
}

// Replaces a file through a temporary one, mode 0600.
void replace_file(const std::string &path, const std::string &text)
{
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  write_new_file(tmp, text);
  if (rename(tmp.c_str(), path.c_str()))
    fail("cannot rename " + tmp + ": " + strerror(errno));
}

std::string signature_block(const char *tag, crypto_pk_t *key, const char *data, size_t len)
{
  std::string sig(crypto_pk_keysize(key), '\0');
  const int n = crypto_pk_private_sign(key, sig.data(), sig.size(), data, len);
  if (n < 0)
    fail("cannot sign");
  std::string b64(size_t(n) * 2 + 16, '\0');
  const int m = base64_encode(b64.data(), b64.size(), sig.data(), size_t(n),
                              BASE64_ENCODE_MULTILINE);
  if (m < 0)
    fail("cannot encode a signature");
  b64.resize(size_t(m));
  return std::string("-----BEGIN ") + tag + "-----\n" + b64 + "-----END " + tag + "-----\n";
}

std::string iso(time_t t)
{
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

}  // namespace

int main(int argc, char **argv)
{
  std::string dir = ".";
  long months = 12;
  std::string address;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if ((a == "-d" || a == "-m" || a == "-a") && i + 1 >= argc)
      fail("option " + a + " needs an argument (see --help)");
    if (a == "-d") {
      dir = argv[++i];
    } else if (a == "-m") {
      char *end = nullptr;
      errno = 0;
      months = strtol(argv[++i], &end, 10);
      if (errno || !end || *end || months < 1 || months > 24 * 12)
        fail(std::string("bad number of months: ") + argv[i]);
    } else if (a == "-a") {
      address = argv[++i];
      const size_t colon = address.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == address.size() ||
          address.find_first_not_of("0123456789.", 0) < colon ||
          address.find_first_not_of("0123456789", colon + 1) != std::string::npos ||
          atoi(address.c_str() + colon + 1) < 1 || atoi(address.c_str() + colon + 1) > 65535)
        fail("bad address (want IPv4ADDRESS:PORT): " + address);
    } else {
      fail("unknown argument " + a + " (see --help)");
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) || !S_ISDIR(st.st_mode))
    fail("no such directory: " + dir);
  if (access(dir.c_str(), W_OK))
    fail("cannot write in " + dir);
  if (crypto_global_init(0, nullptr, nullptr) < 0)
    fail("cannot start the crypto library");

  const std::string id_path = dir + "/" + kIdentityFile;
  crypto_pk_t *identity = crypto_pk_new();
  if (access(id_path.c_str(), F_OK) == 0) {
    if (crypto_pk_read_private_key_from_filename(identity, id_path.c_str()))
      fail("cannot read the identity key in " + id_path);
  } else {
    if (crypto_pk_generate_key_with_bits(identity, kIdentityBits))
      fail("cannot make an identity key");
    write_new_file(id_path, private_pem(identity));
  }
  crypto_pk_t *signing = crypto_pk_new();
  if (crypto_pk_generate_key_with_bits(signing, kSigningBits))
    fail("cannot make a signing key");

  char id_digest[DIGEST_LEN];
  if (crypto_pk_get_digest(identity, id_digest))
    fail("cannot digest the identity key");
  char fp[HEX_DIGEST_LEN + 1];
  base16_encode(fp, sizeof fp, id_digest, DIGEST_LEN);

  const time_t now = time(nullptr);
  const time_t expires = now + time_t(months) * 30 * 24 * 60 * 60;
  std::string cert = "dir-key-certificate-version 3\n";
  if (!address.empty())
    cert += "dir-address " + address + "\n";
  cert += std::string("fingerprint ") + fp + "\n";
  cert += "dir-key-published " + iso(now) + "\n";
  cert += "dir-key-expires " + iso(expires) + "\n";
  cert += "dir-identity-key\n" + public_pem(identity);
  cert += "dir-signing-key\n" + public_pem(signing);
  cert += "dir-key-crosscert\n" + signature_block("ID SIGNATURE", signing, id_digest, DIGEST_LEN);
  cert += "dir-key-certification\n";
  char digest[DIGEST_LEN];
  if (crypto_digest(digest, cert.data(), cert.size()))
    fail("cannot digest the certificate");
  cert += signature_block("SIGNATURE", identity, digest, DIGEST_LEN);

  replace_file(dir + "/" + kSigningFile, private_pem(signing));
  replace_file(dir + "/" + kCertFile, cert);
  printf("%s\n", fp);
  crypto_pk_free(identity);
  crypto_pk_free(signing);
  return 0;
}
