/*
 * Runs TLS connections over OpenSSL: sets them up, completes the handshake, moves bytes and counts
 * what reaches the socket. zub_tls_new ties the connection object to its SSL object through ex
 * data, so callbacks that receive only the SSL can find it. During the client's hello those
 * callbacks classify the offered ciphers and keep the verdict on the connection, where the end of
 * the handshake reads it. Reads and writes are allowed only after zub_tls_handshake has reported
 * success. The hooks, the pruned cipher list and the byte totals are shared by all connections.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_internal.h"
#include "lib/tls/zubtls_st.h"

// Application bytes accepted by SSL_write, against bytes that went to the socket. The second total
// moves only when zub_tls_get_n_raw_bytes runs, so it lags behind until then.
uint64_t total_bytes_written_over_tls = 0;
uint64_t total_bytes_written_by_tls = 0;

namespace {

zub_tls_hooks_t hooks;

// Cipher lists in this code are set through this hook, so a replacement can imitate a library that
// refuses one. Callers take 0 as refusal.
int set_cipher_list(SSL *ssl, const char *list)
{
  return hooks.set_cipher_list.get_or(SSL_set_cipher_list)(ssl, list);
}

// Given once: every server connection of such a library meets the refusal.
bool oldest_ciphers_notice_given = false;

// Cipher suites an old client offered to ask for the renegotiating
// handshake, ending in 0; pruned once to those the library knows.
uint16_t v2_cipher_list[] = {
    0xC00A, 0xC014, 0x0039, 0x0038, 0xC00F, 0xC005, 0x0035, 0xC007, 0xC009, 0xC011,
    0xC013, 0x0033, 0x0032, 0xC00C, 0xC00E, 0xC002, 0xC004, 0x0004, 0x0005, 0x002F,
    0xC008, 0xC012, 0x0016, 0x0013, 0xC00D, 0xC003, 0xFEFF, 0x000A, 0,
};
// The untouched copy that zub_tls_reset_v2_cipher_list_for_tests restores from. It must match the
// array above entry for entry, since the copy uses that array's size.
constexpr uint16_t v2_cipher_list_full[] = {
    0xC00A, 0xC014, 0x0039, 0x0038, 0xC00F, 0xC005, 0x0035, 0xC007, 0xC009, 0xC011,
    0xC013, 0x0033, 0x0032, 0xC00C, 0xC00E, 0xC002, 0xC004, 0x0004, 0x0005, 0x002F,
    0xC008, 0xC012, 0x0016, 0x0013, 0xC00D, 0xC003, 0xFEFF, 0x000A, 0,
};
int v2_cipher_list_pruned = 0;

// The renegotiation-information indicator a client may put anywhere.
constexpr uint16_t RENEGOTIATION_SCSV = 0x00FF;

// "(NONE)" is the name OpenSSL gives a null cipher, so such an entry does not by itself make a
// list look newer.
constexpr const char *V1_CIPHER_NAMES[] = {
    "DHE-RSA-AES128-SHA",
    "DHE-RSA-AES256-SHA",
    "EDH-RSA-DES-CBC3-SHA",
    "(NONE)",
};

// The client's ciphers reach us without those the library does not know, so the list to compare
// with must drop them too or it could never match. If only 0xC00A, 0xC014 and 0x002F are known,
// the list becomes those three and the ending 0. Pruning in place works because `outp` never gets
// ahead of `inp`.
void prune_v2_cipher_list(const SSL *ssl)
{
  uint16_t *inp = v2_cipher_list, *outp = v2_cipher_list;
  for (; *inp; ++inp) {
    const unsigned char cipherid[3] = {uint8_t(*inp >> 8), uint8_t(*inp & 0xff), 0};
    const SSL_CIPHER *cipher = SSL_CIPHER_find(const_cast<SSL *>(ssl), cipherid);
    if (cipher) {
      // OpenSSL ids carry a prefix above the two-byte suite number, as in 0x0300C00A for 0xC00A,
      // so only the low 16 bits are compared.
      zub_require((SSL_CIPHER_get_id(cipher) & 0xffff) == *inp);
      *outp++ = *inp;
    }
  }
  *outp = 0;
  // Clears whatever the lookups left in the error queue, so a later call is not blamed for it.
  ERR_clear_error();
  v2_cipher_list_pruned = 1;
}

bool is_v1_cipher_name(const char *name)
{
  for (const char *v1 : V1_CIPHER_NAMES)
    if (!strcmp(v1, name))
      return true;
  return false;
}

void zub_tls_debug_state_callback(const SSL *ssl, int type, int val)
{
  log_debug(LD_HANDSHAKE, "SSL %p is now in state %s [type=%d,val=%d].", (void *)ssl,
            SSL_state_string_long(ssl), type, val);
}

// OpenSSL calls this on each handshake step. It acts only as the server turns to writing its
// hello, when the client's cipher list is already known and the certificate and the request for a
// client certificate can still be changed.
void zub_tls_server_info_callback(const SSL *ssl, int type, int val)
{
  if (zub_bug_if_once(!ssl))
    return;
  if (log_message_is_interesting(LOG_DEBUG))
    zub_tls_debug_state_callback(ssl, type, val);
  if (type != SSL_CB_ACCEPT_LOOP)
    return;
  if (SSL_get_state(ssl) != TLS_ST_SW_SRVR_HELLO)
    return;
  zub_tls_t *tls = zub_tls_get_by_ssl(ssl);
  if (!tls) {
    log_warn(LD_BUG, "Couldn't look up the tls for an SSL*. How odd!");
    return;
  }
  // A hello seen while a renegotiation callback is installed marks a renegotiation. The flag is
  // only raised here; zub_tls_read runs the callback once it has data to return.
  if (tls->negotiated_callback)
    tls->got_renegotiate = 1;
  if (zub_tls_client_is_using_v2_ciphers(ssl) && !tls->wasV2Handshake) {
    SSL *s = const_cast<SSL *>(ssl);
    // Our certificate alone; the link protocol proves the identity later.
    SSL_set_mode(s, SSL_MODE_NO_AUTO_CHAIN);
    // A server with SSL_VERIFY_NONE does not ask the client for a certificate.
    // zub_tls_finish_handshake turns the request back on, so a later renegotiation does ask.
    SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
    tls->wasV2Handshake = 1;
  }
}

// Runs once the client's hello is parsed and before a cipher is chosen: a
// client offering a real list gets our unrestricted list.
int zub_tls_session_secret_cb(SSL *ssl, void *secret, int *secret_len,
                              STACK_OF(SSL_CIPHER) * peer_ciphers, const SSL_CIPHER **cipher,
                              void *arg)
{
  (void)secret;
  (void)secret_len;
  (void)cipher;
  (void)arg;
  // Classifying here also stores the verdict on the connection, so the info callback and
  // zub_tls_finish_handshake get the same answer later.
  if (zub_tls_classify_client_ciphers(ssl, peer_ciphers) == CLIENT_CIPHERS_UNRESTRICTED) {
    if (!set_cipher_list(ssl, UNRESTRICTED_SERVER_CIPHER_LIST))
      tls_log_errors(nullptr, LOG_WARN, LD_HANDSHAKE, "setting the unrestricted ciphers");
  }
  // Removes itself so a renegotiation does not run it again. Returning 0 tells OpenSSL that no
  // session secret was supplied, and the handshake goes on normally.
  SSL_set_session_secret_cb(ssl, nullptr, nullptr);
  return 0;
}

// What the write channel has put on the socket: the writer's count of sent
// bytes (records it holds are not on the socket yet), else the channel's
// own count, or that of the channel behind the library's buffering channel.
unsigned long raw_bytes_written(BIO *wbio)
{
  uint64_t sent = 0;
  if (zub_tls_writer_sent(wbio, &sent))
    return (unsigned long)sent;
  if (wbio && BIO_method_type(wbio) == BIO_TYPE_BUFFER && BIO_next(wbio))
    wbio = BIO_next(wbio);
  return wbio ? (unsigned long)BIO_number_written(wbio) : 0;
}

// The result of a writer's send as a TLS code; a failed send is what a
// write that met the same socket error in the library gives.
int send_result(zub_tls_t *tls, zub_tls_send_t r)
{
  if (r == ZUB_TLS_SENT_ALL)
    return ZUB_TLS_DONE;
  if (r == ZUB_TLS_SENT_PART)
    return ZUB_TLS_WANT_WRITE;
  // errno is saved first because the logging below may overwrite it.
  const int e = errno;
  log_info(LD_NET, "TLS error: <syscall error while %s> (errno=%d: %s; state=%s)", "writing", e,
           strerror(e), SSL_state_string_long(tls->ssl));
  return zub_errno_to_tls_error(e);
}

// The server role's first cipher list. A library built (or configured)
// without the oldest generation's ciphers refuses SERVER_CIPHER_LIST; every
// later client offers what the unrestricted list has, so the connection
// starts from that list instead of refusing every link.
int set_server_cipher_list(SSL *ssl)
{
  if (set_cipher_list(ssl, SERVER_CIPHER_LIST))
    return 1;
  // The first refusal is expected with some libraries, so its errors are dropped before the second
  // attempt and only a refusal of both lists leaves errors to report.
  ERR_clear_error();
  if (!set_cipher_list(ssl, UNRESTRICTED_SERVER_CIPHER_LIST))
    return 0;
  if (!oldest_ciphers_notice_given) {
    oldest_ciphers_notice_given = true;
    log_notice(LD_NET,
               "This TLS library has none of the ciphers of the oldest link handshake (%s), "
               "so clients of that generation cannot connect. Serving every later client.",
               SERVER_CIPHER_LIST);
  }
  return 1;
}

}  // namespace

// Builds a colon-separated string that SSL_set_cipher_list accepts again. TLS 1.3 suites are left
// out because OpenSSL configures them through a separate call. With no cipher list the count is
// not positive and the result is empty.
std::string zub_tls_tls12_cipher_names(const SSL *ssl)
{
  std::string names;
  const STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
    if (!strcmp(SSL_CIPHER_get_version(c), "TLSv1.3"))
      continue;
    if (!names.empty())
      names += ':';
    names += SSL_CIPHER_get_name(c);
  }
  return names;
}

zub_tls_hooks_t *zub_tls_hooks(void)
{
  return &hooks;
}

void zub_tls_hooks_reset(void)
{
  hooks = zub_tls_hooks_t{};
}

void zub_tls_reset_oldest_ciphers_notice_for_tests(void)
{
  oldest_ciphers_notice_given = false;
}

void zub_tls_reset_v2_cipher_list_for_tests(void)
{
  // The flag has to be cleared along with the copy, or the next classification would compare
  // against entries the library may not know.
  memcpy(v2_cipher_list, v2_cipher_list_full, sizeof(v2_cipher_list));
  v2_cipher_list_pruned = 0;
}

// The kinds are told apart in order. A list made up solely of V1 names is V1, and so is an empty
// one; a list equal to the pruned v2_cipher_list, in the same order, is V2; anything else is
// unrestricted. The first verdict stays for the life of the connection, so a renegotiation with
// another list does not change it.
int zub_tls_classify_client_ciphers(const SSL *ssl, STACK_OF(SSL_CIPHER) * peer_ciphers)
{
  if (!v2_cipher_list_pruned)
    prune_v2_cipher_list(ssl);

  zub_tls_t *tls = zub_tls_get_by_ssl(ssl);
  // Zero means not classified yet, which is how zub_tls_new leaves the zeroed object.
  if (tls && tls->client_cipher_list_type)
    return tls->client_cipher_list_type;

  int res;
  if (!peer_ciphers) {
    log_info(LD_NET, "No ciphers on session");
    res = CLIENT_CIPHERS_ERR;
    goto done;
  }
  {
    const int n = sk_SSL_CIPHER_num(peer_ciphers);
    int i;
    for (i = 0; i < n; ++i) {
      const char *name = SSL_CIPHER_get_name(sk_SSL_CIPHER_value(peer_ciphers, i));
      if (!is_v1_cipher_name(name)) {
        log_debug(LD_NET, "Got a non-version-1 cipher called '%s'", name);
        break;
      }
    }
    if (i == n) {
      res = CLIENT_CIPHERS_V1;
      goto done;
    }

    // With a pruned list of C00A, C014, 0039, a client sending C00A, 00FF, C014, 0039 is V2,
    // because the indicator is skipped. One sending C014 first fails on its first entry.
    const uint16_t *v2 = v2_cipher_list;
    res = CLIENT_CIPHERS_V2;
    for (i = 0; i < n; ++i) {
      const uint16_t id = uint16_t(SSL_CIPHER_get_id(sk_SSL_CIPHER_value(peer_ciphers, i)));
      if (id == RENEGOTIATION_SCSV)
        continue;
      // The test for 0 keeps `v2` inside the array: once it stands on the ending 0, an id of 0
      // would otherwise match and step past the end.
      if (id == 0 || id != *v2) {
        res = CLIENT_CIPHERS_UNRESTRICTED;
        break;
      }
      ++v2;
    }
    // The client's list ran out before ours did. C00A, C014 alone is only the start of the
    // three-entry list above, so it is not V2.
    if (res == CLIENT_CIPHERS_V2 && *v2 != 0)
      res = CLIENT_CIPHERS_UNRESTRICTED;

    if (log_message_is_interesting(LOG_DEBUG)) {
      std::string names;
      for (i = 0; i < n; ++i) {
        if (i)
          names += ':';
        names += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(peer_ciphers, i));
      }
      log_debug(LD_NET, "Got a %s V2/V3 cipher list from %s.  It is: '%s'",
                res == CLIENT_CIPHERS_V2 ? "fictitious" : "real",
                tls && tls->address ? tls->address : "peer", names.c_str());
    }
  }

done:
  if (tls)
    tls->client_cipher_list_type = int8_t(res);
  return res;
}

// An unrestricted client also counts as using V2 ciphers, since the comparison takes
// CLIENT_CIPHERS_V2 and whatever ranks above it.
int zub_tls_client_is_using_v2_ciphers(const zub_tls_impl_t *ssl)
{
  if (!SSL_get_session(ssl)) {
    log_info(LD_NET, "No session on TLS?");
    return CLIENT_CIPHERS_ERR;
  }
  return zub_tls_classify_client_ciphers(ssl, SSL_get_client_ciphers(ssl)) >= CLIENT_CIPHERS_V2;
}

zub_tls_t *zub_tls_get_by_ssl(const zub_tls_impl_t *ssl)
{
  // The index is negative until it has been registered, and no connection can be attached to an
  // SSL before that.
  if (zub_tls_object_ex_data_index < 0)
    return nullptr;
  auto *result = static_cast<zub_tls_t *>(SSL_get_ex_data(ssl, zub_tls_object_ex_data_index));
  // The magic number catches a pointer to something other than a live connection; zub_tls_free_
  // overwrites it.
  if (result)
    zub_require(result->magic == ZUB_TLS_MAGIC);
  return result;
}

// Tries the lists on a throwaway SSL object and returns a static string naming the first thing
// missing, or null. A failure to create the context or the object is also reported as TLS 1.2.
// OpenSSL refuses a cipher list only when nothing in it is usable, which is why the messages say
// "all of".
const char *zub_tls_missing_required_algorithm(void)
{
  zub_tls_init();
  const char *missing = nullptr;
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  SSL *ssl = ctx && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) ? SSL_new(ctx) : nullptr;
  if (!ssl)
    missing = "TLS 1.2";
  else if (!set_cipher_list(ssl, UNRESTRICTED_SERVER_CIPHER_LIST))
    missing = "all of the TLS cipher suites a relay offers current clients ("
              UNRESTRICTED_SERVER_CIPHER_LIST ")";
  else if (!set_cipher_list(ssl, CLIENT_CIPHER_LIST))
    missing = "all of the TLS cipher suites a client offers (" CLIENT_CIPHER_LIST ")";
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return missing;
}

zub_tls_t *zub_tls_new(int sock, int is_server)
{
  auto *result = zub_new_zero<zub_tls_t>();
  result->magic = ZUB_TLS_MAGIC;
  zub_tls_context_t *context = zub_tls_context_get(is_server);
  check_no_tls_errors();
  zub_require(context);

  const char *failed = nullptr;
  BIO *bio = nullptr, *rbio = nullptr;
  result->ssl = SSL_new(context->ctx);
  if (!result->ssl) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating SSL object");
    zub_free_(result);
    return nullptr;
  }
  // The client sends a random host name in its hello. OpenSSL keeps its own copy, so the string
  // can be freed at once.
  if (!is_server) {
    char *fake_hostname = crypto_random_hostname(4, 25, "www.", ".com");
    SSL_set_tlsext_host_name(result->ssl, fake_hostname);
    zub_free(fake_hostname);
  }
  if (!(is_server ? set_server_cipher_list(result->ssl)
                  : set_cipher_list(result->ssl, CLIENT_CIPHER_LIST))) {
    failed = "setting ciphers";
    goto err;
  }
  result->socket = sock;
  bio = zub_tls_writer_new(sock);
  rbio = bio ? zub_tls_reader_new(sock) : nullptr;
  // `rbio` stays null when either channel fails, so this one test covers both, and BIO_free
  // accepts a null writer.
  if (!rbio) {
    BIO_free(bio);
    failed = "opening BIO";
    goto err;
  }
  if (!SSL_set_ex_data(result->ssl, zub_tls_object_ex_data_index, result))
    log_warn(LD_BUG, "Couldn't set the tls for an SSL*; connection will fail");
  // Reads go through the reader in front of the socket and writes through
  // the writer, which owns the socket.
  SSL_set_bio(result->ssl, rbio, bio);
  // The connection takes its own reference, given back in zub_tls_free_. The jumps to `err` all
  // happen before this line, so the error path has no reference to drop.
  zub_tls_context_incref(context);
  result->context = context;
  result->wantwrite_n = 0;
  result->state = ZUB_TLS_ST_HANDSHAKE;
  result->isServer = is_server ? 1 : 0;
  // The starting counts are the baseline for zub_tls_get_n_raw_bytes, which reports differences
  // from the previous call.
  result->last_write_count = raw_bytes_written(bio);
  result->last_read_count = (unsigned long)BIO_number_read(rbio);
  if (result->last_write_count || result->last_read_count)
    log_warn(LD_NET, "Newly created BIO has read count %lu, write count %lu",
             result->last_read_count, result->last_write_count);
  if (is_server) {
    SSL_set_info_callback(result->ssl, zub_tls_server_info_callback);
    SSL_set_session_secret_cb(result->ssl, zub_tls_session_secret_cb, nullptr);
  } else {
    SSL_set_info_callback(result->ssl, zub_tls_debug_state_callback);
  }
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating zub_tls_t object");
  return result;

err:
  tls_log_errors(nullptr, LOG_WARN, LD_NET, failed);
  zub_tls_impl_free_(result->ssl);
  zub_free_(result);
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating zub_tls_t object");
  return nullptr;
}

void zub_tls_set_logged_address(zub_tls_t *tls, const char *address)
{
  zub_require(tls);
  zub_free(tls->address);
  tls->address = zub_strdup(address);
}

int zub_tls_is_server(zub_tls_t *tls)
{
  zub_require(tls);
  return tls->isServer;
}

int zub_tls_finish_handshake(zub_tls_t *tls)
{
  check_no_tls_errors();
  if (tls->isServer) {
    // Info callbacks stop here for a server; zub_tls_set_renegotiate_callback installs one again
    // when renegotiations are to be noticed.
    SSL_set_info_callback(tls->ssl, nullptr);
    SSL_set_verify(tls->ssl, SSL_VERIFY_PEER, always_accept_verify_cb);
    SSL_clear_mode(tls->ssl, SSL_MODE_NO_AUTO_CHAIN);
    if (zub_tls_client_is_using_v2_ciphers(tls->ssl)) {
      if (!tls->wasV2Handshake)
        log_warn(LD_BUG, "For some reason, wasV2Handshake didn't get set. Fixing that.");
      tls->wasV2Handshake = 1;
      log_debug(LD_HANDSHAKE,
                "Completed V2 TLS handshake with client; waiting for renegotiation.");
    } else {
      tls->wasV2Handshake = 0;
    }
  } else {
    tls->wasV2Handshake = 1;
    // Only a renegotiation the peer may ask for uses this list. A library
    // without it keeps the connection's list: the link it just completed
    // stands, and such a renegotiation fails on its own terms. A refused
    // list has already replaced the connection's, so that is put back.
    const std::string kept = zub_tls_tls12_cipher_names(tls->ssl);
    if (!set_cipher_list(tls->ssl, SERVER_CIPHER_LIST)) {
      ERR_clear_error();
      log_debug(LD_HANDSHAKE, "The TLS library refused the oldest ciphers; keeping the "
                              "connection's cipher list.");
      if (!set_cipher_list(tls->ssl, kept.c_str()))
        tls_log_errors(nullptr, LOG_WARN, LD_HANDSHAKE, "re-setting ciphers");
    }
  }
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "finishing the handshake");
  return ZUB_TLS_DONE;
}

// Call again after a result that asks to wait for the socket. The state stays ZUB_TLS_ST_HANDSHAKE
// until OpenSSL reports completion, and a call after that fails the state check above all else.
int zub_tls_handshake(zub_tls_t *tls)
{
  zub_require(tls);
  zub_require(tls->ssl);
  zub_require(tls->state == ZUB_TLS_ST_HANDSHAKE);
  check_no_tls_errors();

  const OSSL_HANDSHAKE_STATE oldstate = SSL_get_state(tls->ssl);
  log_debug(LD_HANDSHAKE, "About to call SSL_%s on %p (%s)",
            tls->isServer ? "accept" : "connect", (void *)tls,
            SSL_state_string_long(tls->ssl));
  int r = tls->isServer ? SSL_accept(tls->ssl) : SSL_connect(tls->ssl);
  if (SSL_get_state(tls->ssl) != oldstate)
    log_debug(LD_HANDSHAKE, "After call, %p was in state %s", (void *)tls,
              SSL_state_string_long(tls->ssl));
  r = zub_tls_get_error(tls, r, 0, "handshaking", LOG_INFO, LD_HANDSHAKE);
  // Errors still queued after the result was translated turn the call into ZUB_TLS_ERR_MISC, even
  // if the handshake itself reported success. Left there, they could be taken for errors of the
  // next operation.
  if (ERR_peek_error() != 0) {
    tls_log_errors(tls, tls->isServer ? LOG_INFO : LOG_WARN, LD_HANDSHAKE, "handshaking");
    return ZUB_TLS_ERR_MISC;
  }
  if (r == ZUB_TLS_DONE) {
    tls->state = ZUB_TLS_ST_OPEN;
    // Once open, one receive takes as many records as have arrived, where a
    // record read by itself costs two (its header, then its body). Nothing
    // is held yet: the handshake read exactly its own records.
    zub_tls_reader_set_batched(SSL_get_rbio(tls->ssl));
    return zub_tls_finish_handshake(tls);
  }
  return r;
}

int zub_tls_read(zub_tls_t *tls, char *cp, size_t len)
{
  zub_require(tls);
  zub_require(tls->ssl);
  zub_require(tls->state == ZUB_TLS_ST_OPEN);
  // SSL_read takes an int, so a longer length could not be passed on.
  zub_require(len < INT_MAX);
  const int r = SSL_read(tls->ssl, cp, int(len));
  if (r > 0) {
    // OpenSSL carries out a renegotiation inside SSL_read, so the flag may have been raised by
    // this call or by an earlier one that returned no data.
    if (tls->got_renegotiate) {
      log_info(LD_NET, "Got a TLS renegotiation from %s", tls->address ? tls->address : "peer");
      if (tls->negotiated_callback)
        tls->negotiated_callback(tls, tls->callback_arg);
      tls->got_renegotiate = 0;
    }
    return r;
  }
  const int err = zub_tls_get_error(tls, r, ZUB_TLS_CATCH_ZERO_RETURN, "reading", LOG_DEBUG,
                                    LD_NET);
  if (err == ZUB_TLS_CAUGHT_ZERO_RETURN || err == ZUB_TLS_CLOSED) {
    log_debug(LD_NET, "read returned r=%d; TLS is closed", r);
    // A closed state is final for I/O: further calls to zub_tls_read or zub_tls_write fail their
    // state check.
    tls->state = ZUB_TLS_ST_CLOSED;
    return ZUB_TLS_CLOSED;
  }
  zub_require(err != ZUB_TLS_DONE);
  log_debug(LD_NET, "read returned r=%d, err=%d", r, err);
  return err;
}

int zub_tls_write(zub_tls_t *tls, const char *cp, size_t n)
{
  bool collecting = false;
  zub_require(tls);
  zub_require(tls->ssl);
  zub_require(tls->state == ZUB_TLS_ST_OPEN);
  zub_require(n < INT_MAX);
  if (n == 0)
    return 0;
  if (tls->wantwrite_n) {
    // The library wants the interrupted record finished with the same length.
    zub_require(n >= tls->wantwrite_n);
    log_debug(LD_NET, "resuming pending-write, (%d to flush, reusing %d)", int(n),
              int(tls->wantwrite_n));
    n = tls->wantwrite_n;
    tls->wantwrite_n = 0;
    // The interrupted record is done only once the socket has taken it, as
    // with a plain socket: it is never left waiting in the writer.
    collecting = zub_tls_writer_set_collecting(SSL_get_wbio(tls->ssl), false);
  }
  const int r = SSL_write(tls->ssl, cp, int(n));
  // Collecting is turned back on only if it was on before, whatever the write returned.
  if (collecting)
    zub_tls_writer_set_collecting(SSL_get_wbio(tls->ssl), true);
  const int err = zub_tls_get_error(tls, r, 0, "writing", LOG_INFO, LD_NET);
  if (err == ZUB_TLS_DONE) {
    total_bytes_written_over_tls += uint64_t(r);
    return r;
  }
  // A write can wait for input too, for instance during a renegotiation. In both cases the length
  // is kept for the retry, and zub_tls_get_forced_write_size reports it.
  if (err == ZUB_TLS_WANT_WRITE || err == ZUB_TLS_WANT_READ)
    tls->wantwrite_n = n;
  return err;
}

int zub_tls_begin_collecting_writes(zub_tls_t *tls)
{
  zub_require(tls);
  return send_result(tls, zub_tls_writer_begin_collecting(SSL_get_wbio(tls->ssl)));
}

int zub_tls_send_collected_writes(zub_tls_t *tls)
{
  zub_require(tls);
  return send_result(tls, zub_tls_writer_end_collecting(SSL_get_wbio(tls->ssl)));
}

int zub_tls_keep_collected_writes(zub_tls_t *tls)
{
  zub_require(tls);
  // When the writer declines to keep its records they are sent now, so the caller may get
  // ZUB_TLS_WANT_WRITE or an error back from this call.
  if (zub_tls_writer_keep_collected(SSL_get_wbio(tls->ssl)))
    return ZUB_TLS_DONE;
  return zub_tls_send_collected_writes(tls);
}

void zub_tls_stop_collecting_writes(zub_tls_t *tls)
{
  zub_require(tls);
  // Only switches the mode; unlike zub_tls_send_collected_writes it reports no send result.
  zub_tls_writer_set_collecting(SSL_get_wbio(tls->ssl), false);
}

int zub_tls_holds_unsent_output(const zub_tls_t *tls)
{
  return tls && tls->ssl && zub_tls_writer_held(SSL_get_wbio(tls->ssl)) > 0;
}

int zub_tls_holds_kept_output(const zub_tls_t *tls)
{
  return tls && tls->ssl && zub_tls_writer_holds_kept(SSL_get_wbio(tls->ssl));
}

void zub_tls_set_renegotiate_callback(zub_tls_t *tls, zub_tls_negotiated_cb cb, void *arg)
{
  tls->negotiated_callback = cb;
  tls->callback_arg = arg;
  // Dropping an earlier flag keeps a renegotiation seen before this call from firing the new
  // callback.
  tls->got_renegotiate = 0;
  SSL_set_info_callback(tls->ssl, cb ? zub_tls_server_info_callback : zub_tls_debug_state_callback);
}

// Both options matter: SSL_OP_NO_RENEGOTIATION refuses every renegotiation, and OpenSSL 3 also
// refuses those a client starts unless SSL_OP_ALLOW_CLIENT_RENEGOTIATION is set.
void zub_tls_unblock_renegotiation(zub_tls_t *tls)
{
  SSL_clear_options(tls->ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_options(tls->ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

void zub_tls_block_renegotiation(zub_tls_t *tls)
{
  // Each renegotiation costs us a full handshake; once the link no longer
  // needs one, a peer must not be able to ask for more.
  SSL_clear_options(tls->ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
  SSL_set_options(tls->ssl, SSL_OP_NO_RENEGOTIATION);
}

void zub_tls_assert_renegotiation_unblocked(zub_tls_t *tls)
{
  zub_require(!(SSL_get_options(tls->ssl) & SSL_OP_NO_RENEGOTIATION));
  zub_require(SSL_get_options(tls->ssl) & SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

int zub_tls_server_got_renegotiate(zub_tls_t *tls)
{
  // Stays set from the client's new hello until a zub_tls_read that returns data has run the
  // callback, or until the callback is replaced.
  return tls->got_renegotiate;
}

int zub_tls_used_v1_handshake(zub_tls_t *tls)
{
  // Meaningful once the handshake is done: the field starts at 0, and a client sets it only in
  // zub_tls_finish_handshake.
  return !tls->wasV2Handshake;
}

int zub_tls_get_client_cipher_list_type(zub_tls_t *tls)
{
  return tls->client_cipher_list_type;
}

int zub_tls_get_pending_bytes(zub_tls_t *tls)
{
  zub_require(tls);
  // Counts decrypted bytes of the current record only; records the reader still holds encrypted
  // are covered by zub_tls_holds_unread_input.
  return SSL_pending(tls->ssl);
}

int zub_tls_holds_unread_input(zub_tls_t *tls)
{
  // Input held here no longer makes the socket readable, so a caller that waited for the socket
  // alone could leave it sitting.
  return tls && tls->state == ZUB_TLS_ST_OPEN &&
         (SSL_pending(tls->ssl) > 0 || zub_tls_reader_holds_record(SSL_get_rbio(tls->ssl)));
}

int zub_tls_socket_may_hold_more(zub_tls_t *tls)
{
  return tls && tls->state == ZUB_TLS_ST_OPEN &&
         zub_tls_reader_last_receive_filled(SSL_get_rbio(tls->ssl));
}

size_t zub_tls_get_forced_write_size(zub_tls_t *tls)
{
  return tls->wantwrite_n;
}

// Each call consumes the difference, so two calls in a row report the traffic once. Unsigned
// subtraction survives a counter wrap: with a 32-bit unsigned long, going from 0xFFFFFFF0 to 0x10
// gives 32.
void zub_tls_get_n_raw_bytes(zub_tls_t *tls, size_t *n_read, size_t *n_written)
{
  const unsigned long w = raw_bytes_written(SSL_get_wbio(tls->ssl));
  const unsigned long r = (unsigned long)BIO_number_read(SSL_get_rbio(tls->ssl));
  *n_read = size_t(r - tls->last_read_count);
  *n_written = size_t(w - tls->last_write_count);
  if (*n_read > INT_MAX || *n_written > INT_MAX)
    log_warn(LD_BUG,
             "Preposterously large value in zub_tls_get_n_raw_bytes. r=%lu, last_read=%lu, "
             "w=%lu, last_written=%lu",
             r, tls->last_read_count, w, tls->last_write_count);
  total_bytes_written_by_tls += *n_written;
  tls->last_read_count = r;
  tls->last_write_count = w;
}

double tls_get_write_overhead_ratio(void)
{
  // Before any application data there is nothing to divide by, so no overhead is assumed. After
  // 1,000,000 application bytes and 1,030,000 on the socket the ratio is 1.03; handshake bytes
  // count in the second figure.
  if (total_bytes_written_over_tls == 0)
    return 1.0;
  return double(total_bytes_written_by_tls) / double(total_bytes_written_over_tls);
}

const char *zub_tls_get_ciphersuite_name(zub_tls_t *tls)
{
  return SSL_get_cipher(tls->ssl);
}

int zub_tls_get_buffer_sizes(zub_tls_t *tls, size_t *rbuf_capacity, size_t *rbuf_bytes,
                             size_t *wbuf_capacity, size_t *wbuf_bytes)
{
  (void)tls;
  *rbuf_capacity = *rbuf_bytes = *wbuf_capacity = *wbuf_bytes = 0;
  // Buffer sizes are not available here, so the outputs are zeroed and -1 tells the caller not to
  // use them.
  return -1;
}

void zub_tls_release_socket(zub_tls_t *tls)
{
  if (!tls)
    return;
  // Marks both channels so that freeing them leaves the descriptor open for a caller that goes on
  // using it. This has to happen before zub_tls_free_, which frees the channels with the SSL.
  BIO *rbio = SSL_get_rbio(tls->ssl), *wbio = SSL_get_wbio(tls->ssl);
  if (rbio)
    (void)BIO_set_close(rbio, BIO_NOCLOSE);
  if (wbio && wbio != rbio)
    (void)BIO_set_close(wbio, BIO_NOCLOSE);
}

void zub_tls_impl_free_(zub_tls_impl_t *ssl)
{
  if (!ssl)
    return;
  SSL_set_tlsext_host_name(ssl, nullptr);
  // Also frees the reader and writer, which SSL_set_bio handed over to the SSL object.
  SSL_free(ssl);
}

void zub_tls_free_(zub_tls_t *tls)
{
  if (!tls)
    return;
  zub_require(tls->ssl);
  size_t r, w;
  // A last count adds the bytes since the previous call to the global total. It reads the
  // channels, so it must run before the SSL is freed.
  zub_tls_get_n_raw_bytes(tls, &r, &w);
  zub_tls_impl_free_(tls->ssl);
  tls->ssl = nullptr;
  tls->negotiated_callback = nullptr;
  if (tls->context)
    zub_tls_context_decref(tls->context);
  zub_free(tls->address);
  tls->magic = 0x99999999;
  zub_free_(tls);
}
