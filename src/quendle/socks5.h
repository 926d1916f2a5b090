#pragma once
// SOCKS messages of local applications and our answers: the SOCKS4/4a
// request and reply, and the SOCKS5 greeting, method choice,
// username/password exchange, request and reply. Besides the standard
// commands, requests accept our own 0xF0 (resolve a name) and 0xF1 (resolve
// an address to a name). Every parser leaves the bytes after its message
// alone and reports -2 until the whole message has arrived.

#include "ext/quendle/quendle.h"

// A SOCKS5 domain name: a length byte, then that many bytes, no NUL.
typedef struct domainname_st {
  uint8_t len;
  quendle_string_t name;
  uint8_t quendle_error_code_;
} domainname_t;

// SOCKS4 request: 8 bytes, the user name with its NUL, and for an address
// of 0.0.0.1 to 0.0.0.255 (SOCKS4a) the host name with its NUL.
typedef struct socks4_client_request_st {
  uint8_t version;                   // always 4
  uint8_t command;                   // 1, 2, 0xF0 or 0xF1
  uint16_t port;
  uint32_t addr;
  char *username;                    // required
  char *socks4a_addr_hostname;       // on the wire only for SOCKS4a
  uint8_t quendle_error_code_;
} socks4_client_request_t;

// SOCKS4 reply: always 8 bytes.
typedef struct socks4_server_reply_st {
  uint8_t version;                   // always 0
  uint8_t status;
  uint16_t port;
  uint32_t addr;
  uint8_t quendle_error_code_;
} socks4_server_reply_t;

// SOCKS5 greeting: version, then the offered methods with their count.
typedef struct socks5_client_version_st {
  uint8_t version;                   // always 5
  uint8_t n_methods;
  quendle_dynarray_t<uint8_t> methods;
  uint8_t quendle_error_code_;
} socks5_client_version_t;

// SOCKS5 method choice: 2 bytes.
typedef struct socks5_server_method_st {
  uint8_t version;                   // always 5
  uint8_t method;
  uint8_t quendle_error_code_;
} socks5_server_method_t;

// Username/password request: 3 + username_len + passwd_len bytes.
typedef struct socks5_client_userpass_auth_st {
  uint8_t version;                   // always 1
  uint8_t username_len;
  quendle_string_t username;
  uint8_t passwd_len;
  quendle_string_t passwd;
  uint8_t quendle_error_code_;
} socks5_client_userpass_auth_t;

// Username/password answer: 2 bytes; status 0 is success.
typedef struct socks5_server_userpass_auth_st {
  uint8_t version;                   // always 1
  uint8_t status;
  uint8_t quendle_error_code_;
} socks5_server_userpass_auth_t;

// SOCKS5 request: 10 bytes with an IPv4 address, 22 with IPv6, 7 + the
// name's length with a domain name. Only the address member that atype
// names (1, 4 or 3) is on the wire.
typedef struct socks5_client_request_st {
  uint8_t version;                   // always 5
  uint8_t command;                   // 1, 2, 3, 0xF0 or 0xF1
  uint8_t reserved;                  // always 0
  uint8_t atype;
  uint32_t dest_addr_ipv4;
  uint8_t dest_addr_ipv6[16];
  domainname_t *dest_addr_domainname;
  uint16_t dest_port;
  uint8_t quendle_error_code_;
} socks5_client_request_t;

// SOCKS5 reply: the request's layout, with the reply code in place of the
// command.
typedef struct socks5_server_reply_st {
  uint8_t version;                   // always 5
  uint8_t reply;
  uint8_t reserved;                  // always 0
  uint8_t atype;
  uint32_t bind_addr_ipv4;
  uint8_t bind_addr_ipv6[16];
  domainname_t *bind_addr_domainname;
  uint16_t bind_port;
  uint8_t quendle_error_code_;
} socks5_server_reply_t;

// Each record: _new returns a zeroed record the caller frees, its version
// (and a request's command, 2) preset; _check returns null when the record
// can be encoded, else why not; _encoded_len returns the size or -1;
// _clear_errors returns nonzero when an accessor had refused something and
// clears that; _encode returns the bytes written, -1 (check failed) or -2
// (`avail` too small); _parse returns the bytes consumed, -1 (invalid) or -2
// (truncated), *output owning the result or null.

domainname_t *domainname_new(void);
void domainname_free_(domainname_t *obj);
#define domainname_free(p) FREE_AND_NULL(domainname_free_, (p))
const char *domainname_check(const domainname_t *obj);
ssize_t domainname_encoded_len(const domainname_t *obj);
int domainname_clear_errors(domainname_t *obj);
[[nodiscard]] ssize_t domainname_encode(uint8_t *output, size_t avail, const domainname_t *obj);
[[nodiscard]] ssize_t domainname_parse(domainname_t **output, const uint8_t *input, size_t len_in);

socks4_client_request_t *socks4_client_request_new(void);
void socks4_client_request_free_(socks4_client_request_t *obj);
#define socks4_client_request_free(p) FREE_AND_NULL(socks4_client_request_free_, (p))
const char *socks4_client_request_check(const socks4_client_request_t *obj);
ssize_t socks4_client_request_encoded_len(const socks4_client_request_t *obj);
int socks4_client_request_clear_errors(socks4_client_request_t *obj);
[[nodiscard]] ssize_t socks4_client_request_encode(uint8_t *output, size_t avail,
                                                   const socks4_client_request_t *obj);
[[nodiscard]] ssize_t socks4_client_request_parse(socks4_client_request_t **output,
                                                  const uint8_t *input, size_t len_in);

socks4_server_reply_t *socks4_server_reply_new(void);
void socks4_server_reply_free_(socks4_server_reply_t *obj);
#define socks4_server_reply_free(p) FREE_AND_NULL(socks4_server_reply_free_, (p))
const char *socks4_server_reply_check(const socks4_server_reply_t *obj);
ssize_t socks4_server_reply_encoded_len(const socks4_server_reply_t *obj);
int socks4_server_reply_clear_errors(socks4_server_reply_t *obj);
[[nodiscard]] ssize_t socks4_server_reply_encode(uint8_t *output, size_t avail,
                                                 const socks4_server_reply_t *obj);
[[nodiscard]] ssize_t socks4_server_reply_parse(
    socks4_server_reply_t **output, const uint8_t *input, size_t len_in);

socks5_client_version_t *socks5_client_version_new(void);
void socks5_client_version_free_(socks5_client_version_t *obj);
#define socks5_client_version_free(p) FREE_AND_NULL(socks5_client_version_free_, (p))
const char *socks5_client_version_check(const socks5_client_version_t *obj);
ssize_t socks5_client_version_encoded_len(const socks5_client_version_t *obj);
int socks5_client_version_clear_errors(socks5_client_version_t *obj);
[[nodiscard]] ssize_t socks5_client_version_encode(uint8_t *output, size_t avail,
                                                   const socks5_client_version_t *obj);
[[nodiscard]] ssize_t socks5_client_version_parse(socks5_client_version_t **output,
                                                  const uint8_t *input, size_t len_in);

socks5_server_method_t *socks5_server_method_new(void);
void socks5_server_method_free_(socks5_server_method_t *obj);
#define socks5_server_method_free(p) FREE_AND_NULL(socks5_server_method_free_, (p))
const char *socks5_server_method_check(const socks5_server_method_t *obj);
ssize_t socks5_server_method_encoded_len(const socks5_server_method_t *obj);
int socks5_server_method_clear_errors(socks5_server_method_t *obj);
[[nodiscard]] ssize_t socks5_server_method_encode(uint8_t *output, size_t avail,
                                                  const socks5_server_method_t *obj);
[[nodiscard]] ssize_t socks5_server_method_parse(socks5_server_method_t **output,
                                                 const uint8_t *input, size_t len_in);

socks5_client_userpass_auth_t *socks5_client_userpass_auth_new(void);
void socks5_client_userpass_auth_free_(socks5_client_userpass_auth_t *obj);
#define socks5_client_userpass_auth_free(p) FREE_AND_NULL(socks5_client_userpass_auth_free_, (p))
const char *socks5_client_userpass_auth_check(const socks5_client_userpass_auth_t *obj);
ssize_t socks5_client_userpass_auth_encoded_len(const socks5_client_userpass_auth_t *obj);
int socks5_client_userpass_auth_clear_errors(socks5_client_userpass_auth_t *obj);
[[nodiscard]] ssize_t socks5_client_userpass_auth_encode(uint8_t *output, size_t avail,
                                                         const socks5_client_userpass_auth_t *obj);
[[nodiscard]] ssize_t socks5_client_userpass_auth_parse(socks5_client_userpass_auth_t **output,
                                                        const uint8_t *input, size_t len_in);

socks5_server_userpass_auth_t *socks5_server_userpass_auth_new(void);
void socks5_server_userpass_auth_free_(socks5_server_userpass_auth_t *obj);
#define socks5_server_userpass_auth_free(p) FREE_AND_NULL(socks5_server_userpass_auth_free_, (p))
const char *socks5_server_userpass_auth_check(const socks5_server_userpass_auth_t *obj);
ssize_t socks5_server_userpass_auth_encoded_len(const socks5_server_userpass_auth_t *obj);
int socks5_server_userpass_auth_clear_errors(socks5_server_userpass_auth_t *obj);
[[nodiscard]] ssize_t socks5_server_userpass_auth_encode(uint8_t *output, size_t avail,
                                                         const socks5_server_userpass_auth_t *obj);
[[nodiscard]] ssize_t socks5_server_userpass_auth_parse(socks5_server_userpass_auth_t **output,
                                                        const uint8_t *input, size_t len_in);

socks5_client_request_t *socks5_client_request_new(void);
void socks5_client_request_free_(socks5_client_request_t *obj);
#define socks5_client_request_free(p) FREE_AND_NULL(socks5_client_request_free_, (p))
const char *socks5_client_request_check(const socks5_client_request_t *obj);
ssize_t socks5_client_request_encoded_len(const socks5_client_request_t *obj);
int socks5_client_request_clear_errors(socks5_client_request_t *obj);
[[nodiscard]] ssize_t socks5_client_request_encode(uint8_t *output, size_t avail,
                                                   const socks5_client_request_t *obj);
[[nodiscard]] ssize_t socks5_client_request_parse(socks5_client_request_t **output,
                                                  const uint8_t *input, size_t len_in);

socks5_server_reply_t *socks5_server_reply_new(void);
void socks5_server_reply_free_(socks5_server_reply_t *obj);
#define socks5_server_reply_free(p) FREE_AND_NULL(socks5_server_reply_free_, (p))
const char *socks5_server_reply_check(const socks5_server_reply_t *obj);
ssize_t socks5_server_reply_encoded_len(const socks5_server_reply_t *obj);
int socks5_server_reply_clear_errors(socks5_server_reply_t *obj);
[[nodiscard]] ssize_t socks5_server_reply_encode(uint8_t *output, size_t avail,
                                                 const socks5_server_reply_t *obj);
[[nodiscard]] ssize_t socks5_server_reply_parse(
    socks5_server_reply_t **output, const uint8_t *input, size_t len_in);

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A string setter stores a copy; a nested name's set frees the one it
// replaces (set0 does not).

inline uint8_t domainname_get_len(const domainname_t *o)
{ return o->len; }
inline int domainname_set_len(domainname_t *o, uint8_t v)
{ o->len = v; return 0; }
inline size_t domainname_getlen_name(const domainname_t *o)
{ return o->name.n_; }
inline char domainname_get_name(domainname_t *o, size_t idx)
{ return quendle::at(o->name, idx); }
inline char domainname_getconst_name(const domainname_t *o, size_t idx)
{ return quendle::at(o->name, idx); }
inline int domainname_set_name(domainname_t *o, size_t idx, char elt)
{ quendle::at(o->name, idx) = elt; return 0; }
inline int domainname_add_name(domainname_t *o, char elt)
{ return quendle::add(o, o->name, elt, UINT8_MAX); }
inline char *domainname_getarray_name(domainname_t *o)
{ return o->name.elts_; }
inline const char *domainname_getconstarray_name(const domainname_t *o)
{ return o->name.elts_; }
inline int domainname_setlen_name(domainname_t *o, size_t newlen)
{ return quendle::setlen(o, o->name, newlen, UINT8_MAX); }
inline const char *domainname_getstr_name(domainname_t *o)
{ return quendle_string_getstr(&o->name); }
inline int domainname_setstr0_name(domainname_t *o, const char *val, size_t len)
{ return quendle::setstr0(o, o->name, val, len, UINT8_MAX); }
inline int domainname_setstr_name(domainname_t *o, const char *val)
{ return quendle::setstr0(o, o->name, val, strlen(val), UINT8_MAX); }

inline uint8_t socks4_client_request_get_version(const socks4_client_request_t *o)
{ return o->version; }
inline int socks4_client_request_set_version(socks4_client_request_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<4>{}); }
inline uint8_t socks4_client_request_get_command(const socks4_client_request_t *o)
{ return o->command; }
inline int socks4_client_request_set_command(socks4_client_request_t *o, uint8_t v)
{ return quendle::set_in(o, o->command, v, quendle::one_of<1, 2, 0xF0, 0xF1>{}); }
inline uint16_t socks4_client_request_get_port(const socks4_client_request_t *o)
{ return o->port; }
inline int socks4_client_request_set_port(socks4_client_request_t *o, uint16_t v)
{ o->port = v; return 0; }
inline uint32_t socks4_client_request_get_addr(const socks4_client_request_t *o)
{ return o->addr; }
inline int socks4_client_request_set_addr(socks4_client_request_t *o, uint32_t v)
{ o->addr = v; return 0; }
inline const char *socks4_client_request_get_username(const socks4_client_request_t *o)
{ return o->username; }
inline int socks4_client_request_set_username(socks4_client_request_t *o, const char *v)
{ quendle::release(o->username); o->username = v ? zub_strdup_(v) : nullptr; return 0; }
inline const char *socks4_client_request_get_socks4a_addr_hostname(const socks4_client_request_t *o)
{ return o->socks4a_addr_hostname; }
inline int socks4_client_request_set_socks4a_addr_hostname(socks4_client_request_t *o,
                                                           const char *v)
{
  quendle::release(o->socks4a_addr_hostname);
  o->socks4a_addr_hostname = v ? zub_strdup_(v) : nullptr;
  return 0;
}

inline uint8_t socks4_server_reply_get_version(const socks4_server_reply_t *o)
{ return o->version; }
inline int socks4_server_reply_set_version(socks4_server_reply_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<0>{}); }
inline uint8_t socks4_server_reply_get_status(const socks4_server_reply_t *o)
{ return o->status; }
inline int socks4_server_reply_set_status(socks4_server_reply_t *o, uint8_t v)
{ o->status = v; return 0; }
inline uint16_t socks4_server_reply_get_port(const socks4_server_reply_t *o)
{ return o->port; }
inline int socks4_server_reply_set_port(socks4_server_reply_t *o, uint16_t v)
{ o->port = v; return 0; }
inline uint32_t socks4_server_reply_get_addr(const socks4_server_reply_t *o)
{ return o->addr; }
inline int socks4_server_reply_set_addr(socks4_server_reply_t *o, uint32_t v)
{ o->addr = v; return 0; }

inline uint8_t socks5_client_version_get_version(const socks5_client_version_t *o)
{ return o->version; }
inline int socks5_client_version_set_version(socks5_client_version_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<5>{}); }
inline uint8_t socks5_client_version_get_n_methods(const socks5_client_version_t *o)
{ return o->n_methods; }
inline int socks5_client_version_set_n_methods(socks5_client_version_t *o, uint8_t v)
{ o->n_methods = v; return 0; }
inline size_t socks5_client_version_getlen_methods(const socks5_client_version_t *o)
{ return o->methods.n_; }
inline uint8_t socks5_client_version_get_methods(socks5_client_version_t *o, size_t idx)
{ return quendle::at(o->methods, idx); }
inline uint8_t socks5_client_version_getconst_methods(const socks5_client_version_t *o, size_t idx)
{ return quendle::at(o->methods, idx); }
inline int socks5_client_version_set_methods(socks5_client_version_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->methods, idx) = elt; return 0; }
inline int socks5_client_version_add_methods(socks5_client_version_t *o, uint8_t elt)
{ return quendle::add(o, o->methods, elt, UINT8_MAX); }
inline uint8_t *socks5_client_version_getarray_methods(socks5_client_version_t *o)
{ return o->methods.elts_; }
inline const uint8_t *socks5_client_version_getconstarray_methods(const socks5_client_version_t *o)
{ return o->methods.elts_; }
inline int socks5_client_version_setlen_methods(socks5_client_version_t *o, size_t newlen)
{ return quendle::setlen(o, o->methods, newlen, UINT8_MAX); }

inline uint8_t socks5_server_method_get_version(const socks5_server_method_t *o)
{ return o->version; }
inline int socks5_server_method_set_version(socks5_server_method_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<5>{}); }
inline uint8_t socks5_server_method_get_method(const socks5_server_method_t *o)
{ return o->method; }
inline int socks5_server_method_set_method(socks5_server_method_t *o, uint8_t v)
{ o->method = v; return 0; }

inline uint8_t socks5_client_userpass_auth_get_version(const socks5_client_userpass_auth_t *o)
{ return o->version; }
inline int socks5_client_userpass_auth_set_version(socks5_client_userpass_auth_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<1>{}); }
inline uint8_t socks5_client_userpass_auth_get_username_len(const socks5_client_userpass_auth_t *o)
{ return o->username_len; }
inline int socks5_client_userpass_auth_set_username_len(socks5_client_userpass_auth_t *o, uint8_t v)
{ o->username_len = v; return 0; }
inline size_t socks5_client_userpass_auth_getlen_username(const socks5_client_userpass_auth_t *o)
{ return o->username.n_; }
inline char socks5_client_userpass_auth_get_username(socks5_client_userpass_auth_t *o, size_t idx)
{ return quendle::at(o->username, idx); }
inline char socks5_client_userpass_auth_getconst_username(const socks5_client_userpass_auth_t *o,
                                                          size_t idx)
{ return quendle::at(o->username, idx); }
inline int socks5_client_userpass_auth_set_username(socks5_client_userpass_auth_t *o, size_t idx,
                                                    char elt)
{ quendle::at(o->username, idx) = elt; return 0; }
inline int socks5_client_userpass_auth_add_username(socks5_client_userpass_auth_t *o, char elt)
{ return quendle::add(o, o->username, elt, UINT8_MAX); }
inline char *socks5_client_userpass_auth_getarray_username(socks5_client_userpass_auth_t *o)
{ return o->username.elts_; }
inline const char *socks5_client_userpass_auth_getconstarray_username(
    const socks5_client_userpass_auth_t *o)
{ return o->username.elts_; }
inline int socks5_client_userpass_auth_setlen_username(socks5_client_userpass_auth_t *o,
                                                       size_t newlen)
{ return quendle::setlen(o, o->username, newlen, UINT8_MAX); }
inline const char *socks5_client_userpass_auth_getstr_username(socks5_client_userpass_auth_t *o)
{ return quendle_string_getstr(&o->username); }
inline int socks5_client_userpass_auth_setstr0_username(socks5_client_userpass_auth_t *o,
                                                        const char *val, size_t len)
{ return quendle::setstr0(o, o->username, val, len, UINT8_MAX); }
inline int socks5_client_userpass_auth_setstr_username(socks5_client_userpass_auth_t *o,
                                                       const char *val)
{ return quendle::setstr0(o, o->username, val, strlen(val), UINT8_MAX); }
inline uint8_t socks5_client_userpass_auth_get_passwd_len(const socks5_client_userpass_auth_t *o)
{ return o->passwd_len; }
inline int socks5_client_userpass_auth_set_passwd_len(socks5_client_userpass_auth_t *o, uint8_t v)
{ o->passwd_len = v; return 0; }
inline size_t socks5_client_userpass_auth_getlen_passwd(const socks5_client_userpass_auth_t *o)
{ return o->passwd.n_; }
inline char socks5_client_userpass_auth_get_passwd(socks5_client_userpass_auth_t *o, size_t idx)
{ return quendle::at(o->passwd, idx); }
inline char socks5_client_userpass_auth_getconst_passwd(const socks5_client_userpass_auth_t *o,
                                                        size_t idx)
{ return quendle::at(o->passwd, idx); }
inline int socks5_client_userpass_auth_set_passwd(socks5_client_userpass_auth_t *o, size_t idx,
                                                  char elt)
{ quendle::at(o->passwd, idx) = elt; return 0; }
inline int socks5_client_userpass_auth_add_passwd(socks5_client_userpass_auth_t *o, char elt)
{ return quendle::add(o, o->passwd, elt, UINT8_MAX); }
inline char *socks5_client_userpass_auth_getarray_passwd(socks5_client_userpass_auth_t *o)
{ return o->passwd.elts_; }
inline const char *socks5_client_userpass_auth_getconstarray_passwd(
    const socks5_client_userpass_auth_t *o)
{ return o->passwd.elts_; }
inline int socks5_client_userpass_auth_setlen_passwd(socks5_client_userpass_auth_t *o,
                                                     size_t newlen)
{ return quendle::setlen(o, o->passwd, newlen, UINT8_MAX); }
inline const char *socks5_client_userpass_auth_getstr_passwd(socks5_client_userpass_auth_t *o)
{ return quendle_string_getstr(&o->passwd); }
inline int socks5_client_userpass_auth_setstr0_passwd(socks5_client_userpass_auth_t *o,
                                                      const char *val, size_t len)
{ return quendle::setstr0(o, o->passwd, val, len, UINT8_MAX); }
inline int socks5_client_userpass_auth_setstr_passwd(socks5_client_userpass_auth_t *o,
                                                     const char *val)
{ return quendle::setstr0(o, o->passwd, val, strlen(val), UINT8_MAX); }

inline uint8_t socks5_server_userpass_auth_get_version(const socks5_server_userpass_auth_t *o)
{ return o->version; }
inline int socks5_server_userpass_auth_set_version(socks5_server_userpass_auth_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<1>{}); }
inline uint8_t socks5_server_userpass_auth_get_status(const socks5_server_userpass_auth_t *o)
{ return o->status; }
inline int socks5_server_userpass_auth_set_status(socks5_server_userpass_auth_t *o, uint8_t v)
{ o->status = v; return 0; }

inline uint8_t socks5_client_request_get_version(const socks5_client_request_t *o)
{ return o->version; }
inline int socks5_client_request_set_version(socks5_client_request_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<5>{}); }
inline uint8_t socks5_client_request_get_command(const socks5_client_request_t *o)
{ return o->command; }
inline int socks5_client_request_set_command(socks5_client_request_t *o, uint8_t v)
{ return quendle::set_in(o, o->command, v, quendle::one_of<1, 2, 3, 0xF0, 0xF1>{}); }
inline uint8_t socks5_client_request_get_reserved(const socks5_client_request_t *o)
{ return o->reserved; }
inline int socks5_client_request_set_reserved(socks5_client_request_t *o, uint8_t v)
{ return quendle::set_in(o, o->reserved, v, quendle::one_of<0>{}); }
inline uint8_t socks5_client_request_get_atype(const socks5_client_request_t *o)
{ return o->atype; }
inline int socks5_client_request_set_atype(socks5_client_request_t *o, uint8_t v)
{ o->atype = v; return 0; }
inline uint32_t socks5_client_request_get_dest_addr_ipv4(const socks5_client_request_t *o)
{ return o->dest_addr_ipv4; }
inline int socks5_client_request_set_dest_addr_ipv4(socks5_client_request_t *o, uint32_t v)
{ o->dest_addr_ipv4 = v; return 0; }
inline size_t socks5_client_request_getlen_dest_addr_ipv6(const socks5_client_request_t *)
{ return 16; }
inline uint8_t socks5_client_request_get_dest_addr_ipv6(socks5_client_request_t *o, size_t idx)
{ return quendle::at(o->dest_addr_ipv6, idx); }
inline uint8_t socks5_client_request_getconst_dest_addr_ipv6(const socks5_client_request_t *o,
                                                             size_t idx)
{ return quendle::at(o->dest_addr_ipv6, idx); }
inline int socks5_client_request_set_dest_addr_ipv6(socks5_client_request_t *o, size_t idx,
                                                    uint8_t elt)
{ quendle::at(o->dest_addr_ipv6, idx) = elt; return 0; }
inline uint8_t *socks5_client_request_getarray_dest_addr_ipv6(socks5_client_request_t *o)
{ return o->dest_addr_ipv6; }
inline const uint8_t *socks5_client_request_getconstarray_dest_addr_ipv6(
    const socks5_client_request_t *o)
{ return o->dest_addr_ipv6; }
inline domainname_t *socks5_client_request_get_dest_addr_domainname(socks5_client_request_t *o)
{ return o->dest_addr_domainname; }
inline const domainname_t *socks5_client_request_getconst_dest_addr_domainname(
    const socks5_client_request_t *o)
{ return o->dest_addr_domainname; }
inline int socks5_client_request_set_dest_addr_domainname(socks5_client_request_t *o,
                                                          domainname_t *v)
{ return quendle::set_nested<domainname_free_>(o->dest_addr_domainname, v); }
inline int socks5_client_request_set0_dest_addr_domainname(socks5_client_request_t *o,
                                                           domainname_t *v)
{ o->dest_addr_domainname = v; return 0; }
inline uint16_t socks5_client_request_get_dest_port(const socks5_client_request_t *o)
{ return o->dest_port; }
inline int socks5_client_request_set_dest_port(socks5_client_request_t *o, uint16_t v)
{ o->dest_port = v; return 0; }

inline uint8_t socks5_server_reply_get_version(const socks5_server_reply_t *o)
{ return o->version; }
inline int socks5_server_reply_set_version(socks5_server_reply_t *o, uint8_t v)
{ return quendle::set_in(o, o->version, v, quendle::one_of<5>{}); }
inline uint8_t socks5_server_reply_get_reply(const socks5_server_reply_t *o)
{ return o->reply; }
inline int socks5_server_reply_set_reply(socks5_server_reply_t *o, uint8_t v)
{ o->reply = v; return 0; }
inline uint8_t socks5_server_reply_get_reserved(const socks5_server_reply_t *o)
{ return o->reserved; }
inline int socks5_server_reply_set_reserved(socks5_server_reply_t *o, uint8_t v)
{ return quendle::set_in(o, o->reserved, v, quendle::one_of<0>{}); }
inline uint8_t socks5_server_reply_get_atype(const socks5_server_reply_t *o)
{ return o->atype; }
inline int socks5_server_reply_set_atype(socks5_server_reply_t *o, uint8_t v)
{ o->atype = v; return 0; }
inline uint32_t socks5_server_reply_get_bind_addr_ipv4(const socks5_server_reply_t *o)
{ return o->bind_addr_ipv4; }
inline int socks5_server_reply_set_bind_addr_ipv4(socks5_server_reply_t *o, uint32_t v)
{ o->bind_addr_ipv4 = v; return 0; }
inline size_t socks5_server_reply_getlen_bind_addr_ipv6(const socks5_server_reply_t *)
{ return 16; }
inline uint8_t socks5_server_reply_get_bind_addr_ipv6(socks5_server_reply_t *o, size_t idx)
{ return quendle::at(o->bind_addr_ipv6, idx); }
inline uint8_t socks5_server_reply_getconst_bind_addr_ipv6(const socks5_server_reply_t *o,
                                                           size_t idx)
{ return quendle::at(o->bind_addr_ipv6, idx); }
inline int socks5_server_reply_set_bind_addr_ipv6(socks5_server_reply_t *o, size_t idx, uint8_t elt)
{ quendle::at(o->bind_addr_ipv6, idx) = elt; return 0; }
inline uint8_t *socks5_server_reply_getarray_bind_addr_ipv6(socks5_server_reply_t *o)
{ return o->bind_addr_ipv6; }
inline const uint8_t *socks5_server_reply_getconstarray_bind_addr_ipv6(
    const socks5_server_reply_t *o)
{ return o->bind_addr_ipv6; }
inline domainname_t *socks5_server_reply_get_bind_addr_domainname(socks5_server_reply_t *o)
{ return o->bind_addr_domainname; }
inline const domainname_t *socks5_server_reply_getconst_bind_addr_domainname(
    const socks5_server_reply_t *o)
{ return o->bind_addr_domainname; }
inline int socks5_server_reply_set_bind_addr_domainname(socks5_server_reply_t *o, domainname_t *v)
{ return quendle::set_nested<domainname_free_>(o->bind_addr_domainname, v); }
inline int socks5_server_reply_set0_bind_addr_domainname(socks5_server_reply_t *o, domainname_t *v)
{ o->bind_addr_domainname = v; return 0; }
inline uint16_t socks5_server_reply_get_bind_port(const socks5_server_reply_t *o)
{ return o->bind_port; }
inline int socks5_server_reply_set_bind_port(socks5_server_reply_t *o, uint16_t v)
{ o->bind_port = v; return 0; }
