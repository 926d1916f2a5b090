#pragma once
// TLS links between nodes: the process-wide server and client contexts with
// their link, identity and authentication certificates; connections in
// either role with the server's recognition of the client's handshake
// generation; renegotiation control; the peer's certificates and the
// secrets bound to a session. Results are the ZUB_TLS_* codes.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/malloc/malloc.h"

struct crypto_pk_t;
struct zub_x509_cert_t;
struct zub_tls_t;
struct zub_tls_context_t;
typedef struct ssl_st zub_tls_impl_t;
typedef struct ssl_ctx_st zub_tls_context_impl_t;
typedef struct x509_st zub_x509_cert_impl_t;
typedef struct X509_name_st zub_x509_name_t;

// Context flags.
#define ZUB_TLS_CTX_PUBLIC_SERVER (1u << 0)
#define ZUB_TLS_CTX_ECDHE_P224 (1u << 2)

// Classes of a client's cipher list.
#define CLIENT_CIPHERS_ERR (-1)
#define CLIENT_CIPHERS_V1 1
#define CLIENT_CIPHERS_V2 2
#define CLIENT_CIPHERS_UNRESTRICTED 3

// Library set-up, once per process; later calls only test the error queue.
void zub_tls_init(void);
// What the TLS library lacks that links cannot do without (TLS 1.2, any of
// the cipher suites a relay or a client offers), named, or null.
const char *zub_tls_missing_required_algorithm(void);
// Rebuilds the server context (from server_identity, when given) and the
// client context (from client_identity), or one shared context with
// ZUB_TLS_CTX_PUBLIC_SERVER. A slot keeps its old context when the new one
// cannot be built. Returns 0, or -1 when a build failed.
[[nodiscard]] int zub_tls_context_init(unsigned flags, crypto_pk_t *client_identity,
                                       crypto_pk_t *server_identity, unsigned key_lifetime);
// The current context of a role, or null; no reference is taken.
zub_tls_context_t *zub_tls_context_get(int is_server);
void zub_tls_context_incref(zub_tls_context_t *ctx);
// Drops a reference; the last one frees the context.
void zub_tls_context_decref(zub_tls_context_t *ctx);
// The certificates of a role's context (owned by it): the link certificate
// for the server role, the authentication certificate for the client role,
// and the identity certificate. -1 when the role has no context.
int zub_tls_get_my_certs(int server, const zub_x509_cert_t **link_cert_out,
                         const zub_x509_cert_t **id_cert_out);
// The client context's authentication key (owned by it), or null.
crypto_pk_t *zub_tls_get_my_client_auth_key(void);
// Drops the global contexts at shutdown.
void zub_tls_free_all(void);

// A new connection over the connected socket `sock` from the current context
// of the role, or null. The connection owns the socket unless released.
[[nodiscard]] zub_tls_t *zub_tls_new(int sock, int is_server);
void zub_tls_set_logged_address(zub_tls_t *tls, const char *address);
int zub_tls_is_server(zub_tls_t *tls);
// One handshake step: ZUB_TLS_DONE once complete, else a negative code.
int zub_tls_handshake(zub_tls_t *tls);
int zub_tls_finish_handshake(zub_tls_t *tls);
// Bytes read (> 0) or a negative code; ZUB_TLS_CLOSED after the peer's close.
int zub_tls_read(zub_tls_t *tls, char *cp, size_t len);
// Bytes written (>= 0) or a negative code. After want-read or want-write the
// next call must offer at least as many bytes; exactly that many are sent.
int zub_tls_write(zub_tls_t *tls, const char *cp, size_t n);

// Records written from now on wait and leave together at the end, once
// what an earlier flush left unsent has gone: ZUB_TLS_DONE, or
// ZUB_TLS_WANT_WRITE while the socket still does not take it, or an error.
int zub_tls_begin_collecting_writes(zub_tls_t *tls);
// Hands the collected records to the socket: ZUB_TLS_DONE when it took
// them all, ZUB_TLS_WANT_WRITE when some wait for it, or an error.
int zub_tls_send_collected_writes(zub_tls_t *tls);
// Ends a collection without sending: the next record leaves at once, in
// one send behind what is held.
void zub_tls_stop_collecting_writes(zub_tls_t *tls);
// Ends a collection that another will follow soon: when the collected
// records are few, they wait for it (ZUB_TLS_DONE, and the connection holds
// unsent output); otherwise as zub_tls_send_collected_writes.
int zub_tls_keep_collected_writes(zub_tls_t *tls);
// 1 when records written wait for the socket: the connection is not done
// writing, even with nothing left to flush.
int zub_tls_holds_unsent_output(const zub_tls_t *tls);
// 1 when those records were kept for a flush to follow, not offered to the
// socket: the socket may well take more at once.
int zub_tls_holds_kept_output(const zub_tls_t *tls);

typedef void (*zub_tls_negotiated_cb)(zub_tls_t *tls, void *arg);
// Called after a renegotiation is seen on a successful read.
void zub_tls_set_renegotiate_callback(zub_tls_t *tls, zub_tls_negotiated_cb cb, void *arg);
// Renegotiation (the secure form only) is allowed until blocked.
void zub_tls_unblock_renegotiation(zub_tls_t *tls);
void zub_tls_block_renegotiation(zub_tls_t *tls);
void zub_tls_assert_renegotiation_unblocked(zub_tls_t *tls);
int zub_tls_server_got_renegotiate(zub_tls_t *tls);
// 1 when the connection used the oldest handshake generation.
int zub_tls_used_v1_handshake(zub_tls_t *tls);
// How a server classified its client's cipher list (CLIENT_CIPHERS_*), or
// 0 before it saw one.
int zub_tls_get_client_cipher_list_type(zub_tls_t *tls);
int zub_tls_client_is_using_v2_ciphers(const zub_tls_impl_t *ssl);
zub_tls_t *zub_tls_get_by_ssl(const zub_tls_impl_t *ssl);

// Decrypted bytes the library holds that were not read yet.
int zub_tls_get_pending_bytes(zub_tls_t *tls);
// 1 when an open connection's library holds received bytes not read yet,
// decrypted or still whole records: the socket will not say so again. A
// part of a record counts too, so a read may find nothing to give.
int zub_tls_holds_unread_input(zub_tls_t *tls);
// 1 when an open connection's last receive took as much as it could hold:
// the socket probably has more, and a read now would not wait.
int zub_tls_socket_may_hold_more(zub_tls_t *tls);
// The length the next write must repeat, or 0.
size_t zub_tls_get_forced_write_size(zub_tls_t *tls);
// Raw socket bytes read and written since the last call.
void zub_tls_get_n_raw_bytes(zub_tls_t *tls, size_t *n_read, size_t *n_written);
// Raw bytes sent per plaintext byte written, 1.0 before any write.
double tls_get_write_overhead_ratio(void);
const char *zub_tls_get_ciphersuite_name(zub_tls_t *tls);
// The library keeps its record buffers private: always -1 with zeros.
int zub_tls_get_buffer_sizes(zub_tls_t *tls, size_t *rbuf_capacity, size_t *rbuf_bytes,
                             size_t *wbuf_capacity, size_t *wbuf_bytes);
// Freeing the connection will leave its socket open.
void zub_tls_release_socket(zub_tls_t *tls);
void zub_tls_free_(zub_tls_t *tls);
#define zub_tls_free(t) FREE_AND_NULL(zub_tls_free_, (t))

// Peer certificates and session secrets.
int zub_tls_peer_has_cert(zub_tls_t *tls);
// New wrappers the caller owns, or null.
[[nodiscard]] zub_x509_cert_t *zub_tls_get_peer_cert(zub_tls_t *tls);
[[nodiscard]] zub_x509_cert_t *zub_tls_get_own_cert(zub_tls_t *tls);
// 1 when the peer's certificate carries the same public key as `cert`.
int zub_tls_cert_matches_key(const zub_tls_t *tls, const zub_x509_cert_t *cert);
// The identity proof of the oldest handshake: the peer's certificate must be
// signed by a distinct identity certificate in its chain. 0 with the
// identity's RSA key in *identity (caller owns it), or -1.
int zub_tls_verify(int severity, zub_tls_t *tls, crypto_pk_t **identity);
// 32 bytes: HMAC-SHA256 under the master secret of both randoms and a label.
int zub_tls_get_tlssecrets(zub_tls_t *tls, uint8_t *secrets_out);
// 32 bytes from the session's keying-material exporter; 0 or -1.
int zub_tls_export_key_material(zub_tls_t *tls, uint8_t *secrets_out, const uint8_t *context,
                                size_t context_len, const char *label);
