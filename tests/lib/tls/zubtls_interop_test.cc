// Our TLS ends against the library's own command-line client and server on
// loopback, as independent peers of the kinds current peers are; our end
// also as on a library without the DHE suites.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "lib/tls/zubtls_st.h"
#include "tls_test_util.h"

extern char **environ;

using tls_test::shared_key;

namespace {

// Each poll gets this limit in milliseconds afresh, so a loop of several polls can last longer in
// all.
constexpr int WAIT_MS = 20000;

// A child process with its standard input and output on pipes; killed and
// reaped when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string> &args)
  {
    // Standard output and standard error of the child share one pipe, so wait_for finds text from
    // either.
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made on 0, 1
    // and 2 stay open. A child that kept the write end of its own input pipe would never see the
    // end of its input.
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // The pointers borrow the strings of args, which outlive the spawn call, and the list must end
    // with a null.
    std::vector<char *> argv;
    for (const auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(0, posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. If it kept the output pipe's write end, a read would
    // never report the end after the child exits.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child()
  {
    close_stdin();
    // A failed spawn leaves pid_ at -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
  }
  // A copy would close the same descriptors and reap the same process twice.
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  void send(const std::string &s) { EXPECT_EQ(ssize_t(s.size()), write(stdin_, s.data(), s.size())); }
  void close_stdin()
  {
    if (stdin_ >= 0)
      close(stdin_);
    // The mark makes a second call harmless, as when a test closes the input and the destructor
    // follows.
    stdin_ = -1;
  }
  // Reads output until it contains `text`; false when the wait runs out or
  // the output ends first.
  bool wait_for(const std::string &text)
  {
    // The search covers all output since the start and consumes nothing, so text that arrived
    // during an earlier wait is found without polling.
    while (output_.find(text) == std::string::npos) {
      struct pollfd pfd = {stdout_, POLLIN, 0};
      if (poll(&pfd, 1, WAIT_MS) <= 0)
        return false;
      char buf[4096];
      const ssize_t n = read(stdout_, buf, sizeof(buf));
      if (n <= 0)
        return false;
      output_.append(buf, size_t(n));
    }
    return true;
  }
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string output_;
};

// Steps the handshake, waiting on the socket between steps.
int handshake_blocking(zub_tls_t *tls)
{
  // Running out of rounds and running out of time both give ZUB_TLS_ERR_MISC, so callers see any
  // stall as a failed handshake.
  for (int round = 0; round < 200; ++round) {
    const int r = zub_tls_handshake(tls);
    if (r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE)
      return r;
    // The wait must match the direction the handshake asked for, or it could sleep through the
    // whole limit.
    struct pollfd pfd = {tls->socket, short(r == ZUB_TLS_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&pfd, 1, WAIT_MS) <= 0)
      return ZUB_TLS_ERR_MISC;
  }
  return ZUB_TLS_ERR_MISC;
}

std::string read_blocking(zub_tls_t *tls, size_t want)
{
  std::string got;
  char buf[1024];
  // The result may be longer than wanted, since a read takes what fits the buffer, or shorter
  // after a close, an error or a timeout. Callers therefore compare the whole string.
  while (got.size() < want) {
    // The read comes before the poll because decrypted bytes may already wait inside the SSL
    // object, where they do not make the socket readable.
    const int r = zub_tls_read(tls, buf, sizeof(buf));
    if (r > 0) {
      got.append(buf, size_t(r));
      continue;
    }
    if (r != ZUB_TLS_WANT_READ)
      break;
    struct pollfd pfd = {tls->socket, POLLIN, 0};
    if (poll(&pfd, 1, WAIT_MS) <= 0)
      break;
  }
  return got;
}

// A peer of one kind (the library tool's extra arguments), with our end
// on the library as it is or as if it lacked the DHE suites.
struct Peer {
  const char *name;
  std::vector<std::string> args;
  bool without_dhe;
};

std::string peer_name(const ::testing::TestParamInfo<Peer> &info)
{
  // Test names must be unique within a suite, and each peer appears twice, so the suffix tells the
  // two runs apart.
  return std::string(info.param.name) + (info.param.without_dhe ? "_OursWithoutDhe" : "");
}

class Interop : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override
  {
    // The restriction is in place before any context or connection of ours is made. As a member of
    // the fixture it is lifted only after TearDown has freed the contexts.
    if (GetParam().without_dhe)
      without_dhe_.emplace();
    ASSERT_EQ(0, zub_tls_context_init(ZUB_TLS_CTX_PUBLIC_SERVER, shared_key(0), shared_key(0),
                                      7 * 86400));
  }
  void TearDown() override { zub_tls_free_all(); }

  // Every link of these peers uses an ECDHE suite of TLS 1.2, whatever our
  // library lacks.
  static void expect_current_suite(zub_tls_t *tls)
  {
    // A peer that could do TLS 1.3 must settle on our version as well.
    EXPECT_STREQ("TLSv1.2", SSL_get_version(tls->ssl));
    EXPECT_EQ(0, strncmp("ECDHE-", zub_tls_get_ciphersuite_name(tls), 6))
        << zub_tls_get_ciphersuite_name(tls);
  }

  std::optional<tls_test::WithoutDhe> without_dhe_;
};

using LibraryClient = Interop;
using LibraryServer = Interop;

// Current clients: one offering TLS 1.3 (ours stays at 1.2), one of TLS 1.2
// with only ECDHE suites.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LibraryClient,
    ::testing::Values(Peer{"Tls13Client", {}, false}, Peer{"Tls13Client", {}, true},
                      Peer{"Tls12EcdheOnlyClient", {"-tls1_2", "-cipher", "ECDHE"}, false},
                      Peer{"Tls12EcdheOnlyClient", {"-tls1_2", "-cipher", "ECDHE"}, true}),
    peer_name);

// The cipher option governs suites up to TLS 1.2 only, so the Tls13Server kinds still offer TLS
// 1.3 and come down to 1.2 because of our end.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LibraryServer,
    ::testing::Values(Peer{"Tls13Server", {"-cipher", "DEFAULT:@SECLEVEL=1"}, false},
                      Peer{"Tls13Server", {"-cipher", "DEFAULT:@SECLEVEL=1"}, true},
                      Peer{"Tls12EcdheOnlyServer", {"-tls1_2", "-cipher", "ECDHE:@SECLEVEL=1"},
                           false},
                      Peer{"Tls12EcdheOnlyServer", {"-tls1_2", "-cipher", "ECDHE:@SECLEVEL=1"},
                           true}),
    peer_name);

}  // namespace

TEST_P(LibraryClient, AgainstOurServer)
{
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t len = sizeof(sin);
  // The port was left at 0, so the kernel chose one at bind time; it has to be read back before
  // the client can be told where to connect.
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&sin), &len));
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));

  // The quiet option makes the client ignore the end of its input. The last option undoes that,
  // and the clean close at the end of the test depends on it.
  std::vector<std::string> args = {"openssl", "s_client", "-connect", target, "-quiet",
                                   "-no_ign_eof"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Child client(args);
  struct pollfd pfd = {listener, POLLIN, 0};
  // The listener is blocking, so waiting here first turns a client that never connects into a
  // failure instead of a hang.
  ASSERT_EQ(1, poll(&pfd, 1, WAIT_MS));
  // The flags apply to the accepted socket. It must not block, since handshake_blocking and
  // read_blocking rely on the want codes.
  const int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  close(listener);
  ASSERT_GE(sock, 0);
  zub_tls_t *tls = zub_tls_new(sock, 1);
  ASSERT_TRUE(tls);
  ASSERT_EQ(ZUB_TLS_DONE, handshake_blocking(tls)) << client.output();
  EXPECT_EQ(CLIENT_CIPHERS_UNRESTRICTED, tls->client_cipher_list_type);
  expect_current_suite(tls);

  client.send("ping\n");
  EXPECT_EQ("ping\n", read_blocking(tls, 5));
  ASSERT_EQ(5, zub_tls_write(tls, "pong\n", 5));
  EXPECT_TRUE(client.wait_for("pong\n")) << client.output();
  // End of input makes the client close cleanly.
  client.close_stdin();
  char buf[8];
  // The loop starts as if more were wanted and passes over reads that yield nothing yet; a clean
  // close must end it with ZUB_TLS_CLOSED.
  int r = ZUB_TLS_WANT_READ;
  for (int i = 0; i < 100 && r == ZUB_TLS_WANT_READ; ++i) {
    r = zub_tls_read(tls, buf, sizeof(buf));
    struct pollfd p2 = {sock, POLLIN, 0};
    if (r == ZUB_TLS_WANT_READ)
      poll(&p2, 1, WAIT_MS);
  }
  EXPECT_EQ(ZUB_TLS_CLOSED, r);
  zub_tls_free(tls);
}

TEST_P(LibraryServer, AgainstOurClient)
{
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/zub-tls-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string cert_path = std::string(dir) + "/cert.pem", key_path = std::string(dir) + "/key.pem";
  {
    // The library's server is lent our own link certificate and key, which gives the client side a
    // known certificate to compare with after the handshake.
    const zub_tls_context_t *ctx = zub_tls_context_get(1);
    FILE *f = fopen(cert_path.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_X509(f, ctx->my_link_cert->cert);
    fclose(f);
    // The PEM file needs the private half of the key. This EVP_PKEY is ours to free once it is
    // written.
    EVP_PKEY *key = crypto_pk_get_openssl_evp_pkey_(ctx->link_key, 1);
    f = fopen(key_path.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_free(key);
  }
  // With port 0 the server picks a free port and prints it, and it serves a single connection.
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   cert_path, "-key", key_path, "-naccept", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  Child server(args);
  ASSERT_TRUE(server.wait_for("ACCEPT 127.0.0.1:")) << server.output();
  ASSERT_TRUE(server.wait_for("\n"));
  const size_t at = server.output().find("ACCEPT 127.0.0.1:") + strlen("ACCEPT 127.0.0.1:");
  const int port = atoi(server.output().c_str() + at);
  ASSERT_GT(port, 0);

  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(uint16_t(port));
  ASSERT_EQ(0, connect(sock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
  // The socket turns non-blocking only now, so that connect could finish in one call.
  tls_test::set_nonblocking(sock);
  zub_tls_t *tls = zub_tls_new(sock, 0);
  ASSERT_TRUE(tls);
  ASSERT_EQ(ZUB_TLS_DONE, handshake_blocking(tls)) << server.output();
  EXPECT_EQ(1, zub_tls_cert_matches_key(tls, zub_tls_context_get(1)->my_link_cert));
  expect_current_suite(tls);
  ASSERT_EQ(5, zub_tls_write(tls, "ping\n", 5));
  EXPECT_TRUE(server.wait_for("ping\n")) << server.output();
  server.send("pong\n");
  EXPECT_EQ("pong\n", read_blocking(tls, 5));
  zub_tls_free(tls);
  // The directory can be removed only when it is empty, so the two files go first.
  unlink(cert_path.c_str());
  unlink(key_path.c_str());
  rmdir(dir);
}
