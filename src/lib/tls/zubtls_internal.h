#pragma once
// TLS layer internals that tests reach directly.

#include <openssl/ssl.h>

#include <ctime>
#include <string>

#include "lib/log/hook.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_st.h"

#define SERVER_CIPHER_LIST "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA"
#define CLIENT_CIPHER_LIST                                                          \
  "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"                      \
  "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"                      \
  "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"             \
  "ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA:AES128-SHA:"          \
  "AES256-SHA:DES-CBC3-SHA:!SSLv2"
#define UNRESTRICTED_SERVER_CIPHER_LIST                                             \
  "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"                        \
  "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:"           \
  "ECDHE-RSA-AES128-SHA:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"       \
  "DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA:"                 \
  "DHE-RSA-AES128-SHA:"

// Test seam: unset, the library's own SSL_set_cipher_list, so that tests
// can make the library refuse a list as a build without its ciphers does.
struct zub_tls_hooks_t {
  zub_hook<int(SSL *ssl, const char *list)> set_cipher_list;
};
zub_tls_hooks_t *zub_tls_hooks(void);
void zub_tls_hooks_reset(void);

// Identity certificates live a year; link certificates as long as the caller says.
constexpr unsigned IDENTITY_CERT_LIFETIME = 365 * 24 * 60 * 60;

extern zub_tls_context_t *server_tls_context;
extern zub_tls_context_t *client_tls_context;
extern int zub_tls_object_ex_data_index;
extern uint64_t total_bytes_written_over_tls;
extern uint64_t total_bytes_written_by_tls;

int zub_tls_context_init_one(zub_tls_context_t **ppcontext, crypto_pk_t *identity,
                             unsigned key_lifetime, unsigned flags, int is_client);
[[nodiscard]] zub_tls_context_t *zub_tls_context_new(crypto_pk_t *identity,
                                                     unsigned key_lifetime, unsigned flags,
                                                     int is_client);
int zub_tls_context_init_certificates(zub_tls_context_t *result, crypto_pk_t *identity,
                                      unsigned key_lifetime, unsigned flags);
void zub_tls_context_impl_free_(zub_tls_context_impl_t *ctx);
[[nodiscard]] zub_x509_cert_impl_t *zub_tls_create_certificate(crypto_pk_t *rsa,
                                                               crypto_pk_t *rsa_sign,
                                                               const char *cname,
                                                               const char *cname_sign,
                                                               unsigned cert_lifetime);
[[nodiscard]] zub_x509_name_t *zub_x509_name_new(const char *cname);
void zub_tls_pick_certificate_lifetime(time_t now, unsigned cert_lifetime, time_t *start_out,
                                       time_t *end_out);
int always_accept_verify_cb(int preverify_ok, X509_STORE_CTX *x509_ctx);
int evaluate_ecgroup_for_tls(const char *ecgroup);

// The names of the connection's ciphers below TLS 1.3, in order, as a
// cipher list (TLS 1.3 suites are set apart and no cipher list holds them).
std::string zub_tls_tls12_cipher_names(const SSL *ssl);
int zub_tls_classify_client_ciphers(const SSL *ssl, STACK_OF(SSL_CIPHER) * peer_ciphers);
// Forgets the once-per-process pruning of the fictitious cipher list.
void zub_tls_reset_v2_cipher_list_for_tests(void);
// Forgets that the notice of a library without the oldest ciphers was given.
void zub_tls_reset_oldest_ciphers_notice_for_tests(void);
void zub_tls_impl_free_(zub_tls_impl_t *ssl);

// Room for two full records: about what a link writes in one send (its
// output mark is 32 KiB), so that a writer holds little that it has not
// sent; the socket reader takes twice that.
constexpr size_t ZUB_TLS_RECORDS_BUFFER_LEN =
    2 * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);
// Buffers of that size, kept per thread between uses.
[[nodiscard]] char *zub_tls_take_records_buffer(void);
void zub_tls_give_back_records_buffer(char *buf);

// A channel type of our own in front of a socket (a descriptor type, so
// the library finds the socket through it), with its type in *type_out.
[[nodiscard]] BIO_METHOD *zub_tls_socket_method_new(const char *name, int *type_out,
                                                    int (*read)(BIO *, char *, int),
                                                    int (*write)(BIO *, const char *, int),
                                                    long (*ctrl)(BIO *, int, long, void *),
                                                    int (*create)(BIO *),
                                                    int (*destroy)(BIO *));

// The state of a channel of such a type, or null for any other channel.
inline void *zub_tls_socket_data(BIO *b, int type)
{
  return b && type && BIO_method_type(b) == type ? BIO_get_data(b) : nullptr;
}

// The read side of a connection's socket (it never closes the socket).
[[nodiscard]] BIO *zub_tls_reader_new(int fd);
// From now on one receive takes as many records as have arrived.
void zub_tls_reader_set_batched(BIO *b);
// 1 when the reader holds a whole record the library has not taken.
int zub_tls_reader_holds_record(BIO *b);
// 1 when the reader's last receive filled its buffer.
int zub_tls_reader_last_receive_filled(BIO *b);

// The write side of a connection's socket; it closes the socket when freed
// unless told not to. Outside a collection each record goes to the socket
// as it is written, as with a plain socket; during one, records wait in the
// writer and leave together, in one send when they fill its buffer and at
// the collection's end. What the socket does not take stays in order in
// the writer and goes before anything written later.
[[nodiscard]] BIO *zub_tls_writer_new(int fd);
// Results of the writer's sends: everything went, the socket pushed back
// (something stays held), or the send failed (errno says why).
enum zub_tls_send_t { ZUB_TLS_SENT_ALL = 0, ZUB_TLS_SENT_PART = 1, ZUB_TLS_SEND_FAILED = -1 };
// Sends what is held; the collection starts only when nothing stays.
zub_tls_send_t zub_tls_writer_begin_collecting(BIO *b);
// Ends a collection (if one runs) and sends what is held.
zub_tls_send_t zub_tls_writer_end_collecting(BIO *b);
// Ends a running collection without sending when what it holds fills at
// most half the buffer: the next collection starts on top of it, so that
// both leave in one send. False (nothing changed) otherwise.
bool zub_tls_writer_keep_collected(BIO *b);
// Whether records written now wait for the end of the collection; returns
// the earlier setting.
bool zub_tls_writer_set_collecting(BIO *b, bool on);
// Bytes held that the socket has not taken yet (0 for any other channel).
size_t zub_tls_writer_held(BIO *b);
// Whether what is held was kept for the next collection, the socket not
// asked to take it.
bool zub_tls_writer_holds_kept(BIO *b);
// False when b is not a writer; else true with the bytes the socket took.
bool zub_tls_writer_sent(BIO *b, uint64_t *sent);

void try_to_extract_certs_from_tls(int severity, zub_tls_t *tls, X509 **cert_out,
                                   X509 **id_cert_out);
