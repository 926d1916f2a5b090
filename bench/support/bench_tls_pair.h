#pragma once
// Two handshaken TLS sessions over a non-blocking socket pair with large
// socket buffers, from the one shared public-server context.

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"

namespace zub_bench {

inline void make_socket_pair(int fd[2])
{
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) < 0)
    abort();
  const int sz = 1 << 20;
  for (int i = 0; i < 2; ++i) {
    setsockopt(fd[i], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    setsockopt(fd[i], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    fcntl(fd[i], F_SETFL, fcntl(fd[i], F_GETFL) | O_NONBLOCK);
  }
}

inline void init_tls_contexts()
{
  static bool done = false;
  if (done)
    return;
  crypto_pk_t *identity = crypto_pk_new();
  if (crypto_pk_generate_key_with_bits(identity, 1024) < 0 ||
      zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, identity, identity, 86400) < 0)
    abort();
  crypto_pk_free(identity);
  done = true;
}

struct TlsPair {
  int fd[2];
  zub_tls_t *server, *client;
  TlsPair()
  {
    init_tls_contexts();
    make_socket_pair(fd);
    server = zub_tls_new(fd[0], 1);
    client = zub_tls_new(fd[1], 0);
    int rs = ZUB_TLS_WANT_READ, rc = ZUB_TLS_WANT_READ;
    while (rs != ZUB_TLS_DONE || rc != ZUB_TLS_DONE) {
      if (rc != ZUB_TLS_DONE)
        rc = zub_tls_handshake(client);
      if (rs != ZUB_TLS_DONE)
        rs = zub_tls_handshake(server);
      if ((rc < 0 && rc != ZUB_TLS_WANT_READ && rc != ZUB_TLS_WANT_WRITE) ||
          (rs < 0 && rs != ZUB_TLS_WANT_READ && rs != ZUB_TLS_WANT_WRITE))
        abort();
    }
  }
  // The sessions; a pair whose ends were handed to connections keeps them.
  void free_sessions()
  {
    zub_tls_free(server);
    zub_tls_free(client);
  }
};

}  // namespace zub_bench
