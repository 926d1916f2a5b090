#pragma once
// Shared pieces of the TLS tests: keys made once per binary, connected
// socket pairs, and a pump that runs both ends of a handshake in-process.

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/x509.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "lib/tls/zubtls_st.h"
#include "support/hooks.h"

namespace tls_test {

// RSA keys are slow to make; tests share a few.
inline crypto_pk_t *shared_key(int which, int bits = 1024)
{
  static crypto_pk_t *keys[4][2];
  crypto_pk_t *&k = keys[which][bits == 2048];
  if (!k) {
    k = crypto_pk_new();
    EXPECT_EQ(0, crypto_pk_generate_key_with_bits(k, bits));
  }
  return k;
}

inline void set_nonblocking(int fd)
{
  ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
}

// A connected pair of non-blocking stream sockets. The library writes
// alerts to sockets whose peer is gone; as in the daemon, that must not end
// the process.
inline void make_socketpair(int fds[2], int sndbuf = 0)
{
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  for (int i = 0; i < 2; ++i) {
    set_nonblocking(fds[i]);
    if (sndbuf) {
      ASSERT_EQ(0, setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)));
      ASSERT_EQ(0, setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf)));
    }
  }
}

// Both ends of one connection, made from the current contexts.
struct Pair {
  zub_tls_t *server = nullptr;
  zub_tls_t *client = nullptr;
  int fds[2] = {-1, -1};

  explicit Pair(int sndbuf = 0)
  {
    make_socketpair(fds, sndbuf);
    server = zub_tls_new(fds[0], 1);
    client = zub_tls_new(fds[1], 0);
    EXPECT_TRUE(server && client);
  }
  ~Pair()
  {
    zub_tls_free(server);
    zub_tls_free(client);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  // Steps both ends until each reports done or an error; each step either
  // moves bytes or waits on the other end, so the rounds are bounded.
  bool handshake(int *server_rv = nullptr, int *client_rv = nullptr)
  {
    int rs = ZUB_TLS_WANT_READ, rc = ZUB_TLS_WANT_READ;
    for (int round = 0; round < 100; ++round) {
      if (rc == ZUB_TLS_WANT_READ || rc == ZUB_TLS_WANT_WRITE)
        rc = zub_tls_handshake(client);
      if (rs == ZUB_TLS_WANT_READ || rs == ZUB_TLS_WANT_WRITE)
        rs = zub_tls_handshake(server);
      const bool c_done = rc != ZUB_TLS_WANT_READ && rc != ZUB_TLS_WANT_WRITE;
      const bool s_done = rs != ZUB_TLS_WANT_READ && rs != ZUB_TLS_WANT_WRITE;
      if (c_done && s_done)
        break;
    }
    if (server_rv)
      *server_rv = rs;
    if (client_rv)
      *client_rv = rc;
    return rs == ZUB_TLS_DONE && rc == ZUB_TLS_DONE;
  }
};

// The TLS layer's cipher lists as a library built without finite-field DHE
// takes them: the same lists less those suites, refused when nothing is left.
inline int set_cipher_list_without_dhe(SSL *ssl, const char *list)
{
  return SSL_set_cipher_list(ssl, (std::string(list) + ":!kDHE").c_str());
}

// While it lives, the TLS layer runs as on a library without DHE suites,
// and the once-only notice of that is due again.
struct WithoutDhe {
  HookRestore<zub_tls_hooks_t> restore{zub_tls_hooks()};
  WithoutDhe()
  {
    zub_tls_hooks()->set_cipher_list = set_cipher_list_without_dhe;
    zub_tls_reset_oldest_ciphers_notice_for_tests();
  }
};

// Which of the colon-separated cipher `names` a client of this TLS library
// cannot offer (those its build or configuration lacks), joined by ", ";
// empty when it offers them all. A test whose subject needs them skips
// with this as its reason.
inline std::string ciphers_not_offered(const std::string &names)
{
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
  std::string missing;
  for (size_t start = 0; ssl && start < names.size();) {
    size_t end = names.find(':', start);
    if (end == std::string::npos)
      end = names.size();
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    SSL_set_security_level(ssl, 0);
    bool offered = SSL_set_cipher_list(ssl, name.c_str()) == 1;
    if (offered) {
      STACK_OF(SSL_CIPHER) *sk = SSL_get1_supported_ciphers(ssl);
      offered = sk && sk_SSL_CIPHER_num(sk) > 0;
      sk_SSL_CIPHER_free(sk);
    }
    if (!offered)
      missing += (missing.empty() ? "" : ", ") + name;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return missing;
}

inline time_t asn1_to_time(const ASN1_TIME *t)
{
  struct tm tm;
  EXPECT_EQ(1, ASN1_TIME_to_tm(t, &tm));
  return timegm(&tm);
}

}  // namespace tls_test
