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

QUENDLE_RECORD_DECLS(domainname)
#define domainname_free(p) FREE_AND_NULL(domainname_free_, (p))

QUENDLE_RECORD_DECLS(socks4_client_request)
#define socks4_client_request_free(p) FREE_AND_NULL(socks4_client_request_free_, (p))

QUENDLE_RECORD_DECLS(socks4_server_reply)
#define socks4_server_reply_free(p) FREE_AND_NULL(socks4_server_reply_free_, (p))

QUENDLE_RECORD_DECLS(socks5_client_version)
#define socks5_client_version_free(p) FREE_AND_NULL(socks5_client_version_free_, (p))

QUENDLE_RECORD_DECLS(socks5_server_method)
#define socks5_server_method_free(p) FREE_AND_NULL(socks5_server_method_free_, (p))

QUENDLE_RECORD_DECLS(socks5_client_userpass_auth)
#define socks5_client_userpass_auth_free(p) FREE_AND_NULL(socks5_client_userpass_auth_free_, (p))

QUENDLE_RECORD_DECLS(socks5_server_userpass_auth)
#define socks5_server_userpass_auth_free(p) FREE_AND_NULL(socks5_server_userpass_auth_free_, (p))

QUENDLE_RECORD_DECLS(socks5_client_request)
#define socks5_client_request_free(p) FREE_AND_NULL(socks5_client_request_free_, (p))

QUENDLE_RECORD_DECLS(socks5_server_reply)
#define socks5_server_reply_free(p) FREE_AND_NULL(socks5_server_reply_free_, (p))

// Accessors. Indexes must be below the array's length; add and setlen refuse
// to grow a counted array past what its count field can say (error byte, -1).
// A string setter stores a copy; a nested name's set frees the one it
// replaces (set0 does not).

QUENDLE_FIELD(domainname, len, uint8_t)
QUENDLE_STRING_FIELD(domainname, name, UINT8_MAX)

QUENDLE_FIELD_IN(socks4_client_request, version, uint8_t, 4)
QUENDLE_FIELD_IN(socks4_client_request, command, uint8_t, 1, 2, 0xF0, 0xF1)
QUENDLE_FIELD(socks4_client_request, port, uint16_t)
QUENDLE_FIELD(socks4_client_request, addr, uint32_t)
QUENDLE_CSTRING_FIELD(socks4_client_request, username)
QUENDLE_CSTRING_FIELD(socks4_client_request, socks4a_addr_hostname)

QUENDLE_FIELD_IN(socks4_server_reply, version, uint8_t, 0)
QUENDLE_FIELD(socks4_server_reply, status, uint8_t)
QUENDLE_FIELD(socks4_server_reply, port, uint16_t)
QUENDLE_FIELD(socks4_server_reply, addr, uint32_t)

QUENDLE_FIELD_IN(socks5_client_version, version, uint8_t, 5)
QUENDLE_FIELD(socks5_client_version, n_methods, uint8_t)
QUENDLE_ARRAY_FIELD(socks5_client_version, methods, uint8_t, UINT8_MAX)

QUENDLE_FIELD_IN(socks5_server_method, version, uint8_t, 5)
QUENDLE_FIELD(socks5_server_method, method, uint8_t)

QUENDLE_FIELD_IN(socks5_client_userpass_auth, version, uint8_t, 1)
QUENDLE_FIELD(socks5_client_userpass_auth, username_len, uint8_t)
QUENDLE_STRING_FIELD(socks5_client_userpass_auth, username, UINT8_MAX)
QUENDLE_FIELD(socks5_client_userpass_auth, passwd_len, uint8_t)
QUENDLE_STRING_FIELD(socks5_client_userpass_auth, passwd, UINT8_MAX)

QUENDLE_FIELD_IN(socks5_server_userpass_auth, version, uint8_t, 1)
QUENDLE_FIELD(socks5_server_userpass_auth, status, uint8_t)

QUENDLE_FIELD_IN(socks5_client_request, version, uint8_t, 5)
QUENDLE_FIELD_IN(socks5_client_request, command, uint8_t, 1, 2, 3, 0xF0, 0xF1)
QUENDLE_FIELD_IN(socks5_client_request, reserved, uint8_t, 0)
QUENDLE_FIELD(socks5_client_request, atype, uint8_t)
QUENDLE_FIELD(socks5_client_request, dest_addr_ipv4, uint32_t)
QUENDLE_FIXED_ARRAY_FIELD(socks5_client_request, dest_addr_ipv6, uint8_t, 16)
QUENDLE_NESTED_FIELD(socks5_client_request, dest_addr_domainname, domainname)
QUENDLE_FIELD(socks5_client_request, dest_port, uint16_t)

QUENDLE_FIELD_IN(socks5_server_reply, version, uint8_t, 5)
QUENDLE_FIELD(socks5_server_reply, reply, uint8_t)
QUENDLE_FIELD_IN(socks5_server_reply, reserved, uint8_t, 0)
QUENDLE_FIELD(socks5_server_reply, atype, uint8_t)
QUENDLE_FIELD(socks5_server_reply, bind_addr_ipv4, uint32_t)
QUENDLE_FIXED_ARRAY_FIELD(socks5_server_reply, bind_addr_ipv6, uint8_t, 16)
QUENDLE_NESTED_FIELD(socks5_server_reply, bind_addr_domainname, domainname)
QUENDLE_FIELD(socks5_server_reply, bind_port, uint16_t)
