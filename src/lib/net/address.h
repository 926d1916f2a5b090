#pragma once
// The one value type for IP addresses, its companion with a port, and the
// operations on them: socket-address conversion, text forms, comparison
// with prefix masks, hashing, classification, reverse-lookup names and
// address patterns with port ranges.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "lib/log/util_bug.h"

struct sipkey;

// AF_UNSPEC is the empty address (all bytes zero). AF_UNIX marks a local
// socket endpoint and carries no bytes. An IPv4-mapped IPv6 address stays
// AF_INET6; only zub_addr_is_v4 and semantic comparison read it as IPv4.
struct zub_addr_t {
  sa_family_t family;
  union {
    uint32_t dummy_;
    struct in_addr in_addr;
    struct in6_addr in6_addr;
  } addr;
};

struct zub_addr_port_t {
  zub_addr_t addr;
  uint16_t port;  // host order
};

enum zub_addr_comparison_t {
  CMP_EXACT = 0,
  CMP_SEMANTIC = 1,
};

typedef uint8_t maskbits_t;

// Longest text of fmt_addr_impl (with its NUL) and of fmt_addrport.
#define ZUB_ADDR_BUF_LEN 48
#define ZUB_ADDRPORT_BUF_LEN 54

inline sa_family_t zub_addr_family(const zub_addr_t *a)
{
  return a->family;
}
// The IPv4 address in network / host order; 0 for any other family.
inline uint32_t zub_addr_to_ipv4n(const zub_addr_t *a)
{
  return a->family == AF_INET ? a->addr.in_addr.s_addr : 0;
}
inline uint32_t zub_addr_to_ipv4h(const zub_addr_t *a)
{
  return ntohl(zub_addr_to_ipv4n(a));
}
// The 16 address bytes of an AF_INET6 value.
inline const uint8_t *zub_addr_to_in6_addr8(const zub_addr_t *a)
{
  return a->addr.in6_addr.s6_addr;
}

// Construction and conversion.
void zub_addr_make_unspec(zub_addr_t *a);
// The all-zero address of the family (0.0.0.0, :: or the empty AF_UNSPEC).
void zub_addr_make_null(zub_addr_t *a, sa_family_t family);
void zub_addr_from_ipv4n(zub_addr_t *dest, uint32_t v4addr);
void zub_addr_from_ipv6_bytes(zub_addr_t *dest, const uint8_t bytes[16]);
void zub_addr_from_in6(zub_addr_t *dest, const struct in6_addr *in6);
// Returns 0, or -1 (a becomes AF_UNSPEC) for a family other than AF_INET,
// AF_INET6 and AF_UNIX. port_out (host order) may be null.
int zub_addr_from_sockaddr(zub_addr_t *a, const struct sockaddr *sa, uint16_t *port_out);
// Returns the length of the sockaddr_in or sockaddr_in6 written, or 0 (the
// buffer then all zero) for another family or a buffer too short.
socklen_t zub_addr_to_sockaddr(const zub_addr_t *a, uint16_t port, struct sockaddr *sa_out,
                               socklen_t len);
// A new string "addr:port", "unix:path" or "unspec"; null for other families.
char *zub_sockaddr_to_str(const struct sockaddr *sa);
void zub_addr_copy(zub_addr_t *dest, const zub_addr_t *src);
// Copies only the bytes the family uses; dest and src must differ.
void zub_addr_copy_tight(zub_addr_t *dest, const zub_addr_t *src);
// A new value the caller frees with zub_free; addr may be null.
zub_addr_port_t *zub_addr_port_new(const zub_addr_t *addr, uint16_t port);
int zub_addr_port_eq(const zub_addr_port_t *a, const zub_addr_port_t *b);

// Text forms.
// Writes addr into dest; with `decorate` an IPv6 address is bracketed.
// Returns dest, or null when the family is unknown or the text did not fit.
const char *zub_addr_to_str(char *dest, const zub_addr_t *addr, size_t len, int decorate);
// A new string of the undecorated form; the caller frees it.
char *zub_addr_to_str_dup(const zub_addr_t *addr);
// Static buffers, overwritten by the next call (fmt_addrport overwrites
// fmt_addr_impl's too): not for use beside another formatting thread.
const char *fmt_addr_impl(const zub_addr_t *addr, int decorate);
const char *fmt_addrport(const zub_addr_t *addr, uint16_t port);
const char *fmt_addr32(uint32_t addr);
#define fmt_addr(a) fmt_addr_impl((a), 0)
#define fmt_and_decorate_addr(a) fmt_addr_impl((a), 1)
// A new string holding the dotted quad of a host-order address.
char *zub_dup_ip(uint32_t addr);
// Returns AF_INET or AF_INET6 (addr set), or -1 (addr untouched). Accepts an
// address in brackets.
int zub_addr_parse(zub_addr_t *addr, const char *src);
// Splits "address[:port]"; *address_out is a new string. Returns 0 or -1.
int zub_addr_port_split(int severity, const char *addrport, char **address_out,
                        uint16_t *port_out);
// Splits and parses "address[:port]"; an absent port takes default_port, or
// fails when default_port is negative. Returns 0 or -1.
int zub_addr_port_parse(int severity, const char *addrport, zub_addr_t *address_out,
                        uint16_t *port_out, int default_port);
// Writes the in-addr.arpa or ip6.arpa name. Returns its length, or -1.
int zub_addr_to_PTR_name(char *out, size_t outlen, const zub_addr_t *addr);
// Reads a reverse-lookup name (or, with accept_regular, an address literal).
// Returns 1 (result set when given), 0 when the name is not of that kind, or
// -1 when it is malformed or of another family than asked for.
int zub_addr_parse_PTR_name(zub_addr_t *result, const char *address, int family,
                            int accept_regular);

// Comparison and hashing: negative, 0 or positive.
int zub_addr_compare_masked(const zub_addr_t *addr1, const zub_addr_t *addr2, maskbits_t mbits,
                            zub_addr_comparison_t how);
int zub_addr_compare(const zub_addr_t *addr1, const zub_addr_t *addr2, zub_addr_comparison_t how);
uint64_t zub_addr_hash(const zub_addr_t *addr);
uint64_t zub_addr_keyed_hash(const struct sipkey *key, const zub_addr_t *addr);

// Classification: 1 or 0.
int zub_addr_is_v4(const zub_addr_t *addr);
int zub_addr_is_null(const zub_addr_t *addr);
int zub_addr_is_loopback(const zub_addr_t *addr);
int zub_addr_is_multicast(const zub_addr_t *addr);
// Private, local or otherwise not publicly routable. A value that is not an
// IP address counts as internal, so it is never taken for a public one.
int zub_addr_is_internal_(const zub_addr_t *addr, int for_listening, const char *filename,
                          int lineno);
#define zub_addr_is_internal(addr, for_listening) \
  zub_addr_is_internal_((addr), (for_listening), ZUB_SRC_FILE_, __LINE__)
int zub_addr_is_valid(const zub_addr_t *addr, int for_listening);
int zub_addr_is_valid_ipv4n(uint32_t v4n_addr, int for_listening);
int zub_port_is_valid(uint16_t port, int for_listening);
int zub_addr_hostname_is_local(const char *name);
int string_is_valid_ipv4_address(const char *string);
int string_is_valid_ipv6_address(const char *string);
int string_is_valid_nonrfc_hostname(const char *string);
int string_is_valid_dest(const char *string);

// Address patterns: "address[/mask][:port[-port]]" with wildcards.
#define TAPMP_WIDE_STAR 1u
#define TAPMP_STAR_IPV4_ONLY 2u
#define TAPMP_STAR_IPV6_ONLY 4u
// Returns the family of the address (AF_INET, AF_INET6, or AF_UNSPEC for the
// both-families wildcard), or -1 after logging why the pattern was refused.
// maskbits_out, port_min_out and port_max_out may be null when not wanted.
int zub_addr_parse_mask_ports(const char *s, unsigned flags, zub_addr_t *addr_out,
                              maskbits_t *maskbits_out, uint16_t *port_min_out,
                              uint16_t *port_max_out);
// Reads "port", "min-max" or "*" (or nothing: every port). Returns 0 or -1.
int parse_port_range(const char *port, uint16_t *port_min_out, uint16_t *port_max_out);
// The prefix length a host-order IPv4 mask stands for, or -1.
int addr_mask_get_bits(uint32_t mask);
