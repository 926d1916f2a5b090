#pragma once
// Services shared by the directory-document parsers: software version
// strings, the protocol summary of a relay, signed stretches with their
// digests and RSA signature blocks, and the dump of documents that fail to
// parse.

#include <cstddef>
#include <cstdint>

#include "lib/log/hook.h"

struct authority_cert_t;
struct networkstatus_t;
struct smartlist_t;

// What the parsers ask of the layers above them (the certificate store and
// the current consensus of the node list, the guards, the authority).
struct routerparse_hooks_t {
  // A held certificate with these 20-byte identity and signing-key digests,
  // or null; whether a certificate's signing key is refused.
  zub_hook<authority_cert_t *(const char *id_digest, const char *sk_digest)>
      authority_cert_get_by_digests;
  zub_hook<int(const authority_cert_t *cert)> authority_cert_is_blacklisted;
  // A consensus's bandwidth-weight scale, and one named weight.
  zub_hook<int(networkstatus_t *ns)> get_weight_scale_param;
  zub_hook<int32_t(networkstatus_t *ns, const char *weight_name, int32_t default_val)>
      get_bw_weight;
  // Whether the guard fractions of a consensus apply (null: the current one).
  zub_hook<int(const networkstatus_t *ns)> should_apply_guardfraction;
  // Reads a vote's shared-random participation and commit lines from its
  // header tokens.
  zub_hook<void(networkstatus_t *ns, smartlist_t *tokens)> parse_sr_commits;
};
routerparse_hooks_t *routerparse_hooks(void);
void routerparse_hooks_reset(void);

// ---- Version strings ----

enum version_status_t : int {
  VS_RECOMMENDED = 0,
  VS_OLD = 1,
  VS_NEW = 2,
  VS_NEW_IN_SERIES = 3,
  VS_UNRECOMMENDED = 4,
  VS_EMPTY = 5,
  VS_UNKNOWN = 6,
};

#define VER_PRE 0
#define VER_RC 1
#define VER_RELEASE 2

#define MAX_STATUS_TAG_LEN 31
#define MAX_GIT_TAG_LEN 20

// A parsed software version. A zeroed record with status VER_RELEASE is the
// starting point of every parse.
struct zub_version_t {
  int major;
  int minor;
  int micro;
  int status;  // VER_PRE, VER_RC or VER_RELEASE
  int patchlevel;
  char status_tag[MAX_STATUS_TAG_LEN + 1];
  int svn_revision;
  int git_tag_len;
  char git_tag[MAX_GIT_TAG_LEN];
};

// Parses `s` (an optional leading "Zub " in any case) into *out. 0 or -1.
[[nodiscard]] int zub_version_parse(const char *s, zub_version_t *out);
// 1 parsed, 0 not a "Zub " platform, -1 unparseable (or, with `strict`,
// negative fields).
int zub_version_parse_platform(const char *platform, zub_version_t *router_version, int strict);
// Negative, 0 or positive.
int zub_version_compare(const zub_version_t *a, const zub_version_t *b);
// 1 when the platform's version is at least `cutoff`; a platform of another
// program or with an unparseable version counts as new enough.
int zub_version_as_new_as(const char *platform, const char *cutoff);
// 1 when major, minor and micro are equal.
int zub_version_same_series(const zub_version_t *a, const zub_version_t *b);
// Where `myversion` stands against the comma-separated recommended list.
version_status_t zub_version_is_obsolete(const char *myversion, const char *versionlist);
// Sorts version texts (parseable ones first, by version); with
// `remove_dups` equal neighbours are merged and the dropped texts freed.
void sort_version_list(smartlist_t *lst, int remove_dups);

// ---- Protocol summary of a relay ----

struct protover_summary_flags_t {
  unsigned int protocols_known : 1;
  unsigned int supports_extend2_cells : 1;
  unsigned int supports_ed25519_link_handshake_compat : 1;
  unsigned int supports_ed25519_link_handshake_any : 1;
  unsigned int supports_ed25519_hs_intro : 1;
  unsigned int supports_v3_hsdir : 1;
  unsigned int supports_v3_rendezvous_point : 1;
};

// Fills *out from a protocol list text and a platform text (either null).
void summarize_protover_flags(protover_summary_flags_t *out, const char *protocols,
                              const char *version);

// ---- Signed stretches, digests and signatures ----

struct common_digests_t;
struct crypto_pk_t;
struct directory_token_t;
struct sr_srv_t;
enum directory_keyword : int;

// Flag of check_signature_token: accept any object type, not only
// "SIGNATURE".
#define SIGNATURE_ANY_OBJECT_TYPE 1

// Finds the stretch from the first `start_str` (which must begin a line)
// through the first `end_c` after the first `end_str` that follows it.
// Failures are logged at `log_severity`. 0 or -1.
int router_get_hash_impl_helper(const char *s, size_t s_len, const char *start_str,
                                const char *end_str, char end_c, int log_severity,
                                const char **start_out, const char **end_out);
// The SHA-1 of that stretch (end character newline) into 20 bytes. 0 or -1.
int router_get_hash_impl(const char *s, size_t s_len, char *digest, const char *start_str,
                         const char *end_str);
int router_get_router_hash(const char *s, size_t s_len, char *digest);
int router_get_extrainfo_hash(const char *s, size_t s_len, char *digest);
// The signed stretch of a NUL-terminated vote or consensus. 0 or -1.
int router_get_networkstatus_v3_signed_boundaries(const char *s, const char **start_out,
                                                  const char **end_out);
int router_get_networkstatus_v3_hashes(const char *s, common_digests_t *digests);
// SHA3-256 of the signed stretch, or of the whole text when it has none.
int router_get_networkstatus_v3_sha3_as_signed(uint8_t *digest_out, const char *s);

// 0 when the token's signature, opened with `pkey`, is exactly the 20-byte
// `digest`; -1 (logged, naming `doctype`) otherwise.
int check_signature_token(const char *digest, const directory_token_t *tok, crypto_pk_t *pkey,
                          int flags, const char *doctype);
// A new "-----BEGIN SIGNATURE-----" block signing the digest bytes, or null.
[[nodiscard]] char *router_get_dirobj_signature(const char *digest, size_t digest_len,
                                                const crypto_pk_t *private_key);
// Appends that block to the NUL-terminated document in buf. 0, or -1 with
// buf unchanged.
int router_append_dirobj_signature(char *buf, size_t buf_len, const char *digest,
                                   size_t digest_len, crypto_pk_t *private_key);

// Reads the shared-random value line `srv_type` (K_PREVIOUS_SRV or
// K_CURRENT_SRV) of the tokens into *srv_out. 0 also when there is none;
// -1 when it does not parse.
int extract_one_srv(smartlist_t *tokens, directory_keyword srv_type, sr_srv_t **srv_out);

// ---- Documents that fail to parse ----

// Keeps the text of a document that failed to parse (NUL-terminated, of
// kind `type`) in the bounded dump directory, unless configuration or the
// bound forbid it.
void dump_desc(const char *desc, const char *type);
// At start-up: checks the dump directory and reloads what it holds.
void routerparse_init(void);
// At teardown: forgets the dumps (the files stay).
void routerparse_free_all(void);

// ---- Address policies ----

struct addr_policy_t;
struct token_rule_t;

// The grammar of server descriptors, which single policy lines share.
extern const token_rule_t routerdesc_token_table[];

// One "accept", "reject", "accept6" or "reject6" token as a canonical rule
// (the caller drops it with addr_policy_free), or null. fmt_flags 0: a star
// is every IPv4 address; TAPMP_WIDE_STAR: both families (IPv6 only under
// accept6/reject6).
[[nodiscard]] addr_policy_t *router_parse_addr_policy(directory_token_t *tok, unsigned fmt_flags);
// One policy line. A line that begins with an address takes
// `assume_action` (ADDR_POLICY_ACCEPT or _REJECT; negative: none). Null with
// *malformed_policy set: the policy is bad; null with it clear: only this
// entry is skipped.
[[nodiscard]] addr_policy_t *router_parse_addr_policy_item_from_string(const char *s,
                                                                       int assume_action,
                                                                       int *malformed_policy);

// ---- Authority certificates, votes, consensuses, detached signatures ----

struct authority_cert_t;
struct memarea_t;
struct networkstatus_t;
struct ns_detached_signatures_t;
struct routerstatus_t;
struct vote_routerstatus_t;
enum consensus_flavor_t : int;
enum networkstatus_type_t : int;

// Certificates longer than this are refused unread.
#define MAX_CERT_SIZE (128 * 1024)

// The first certificate of `s`; *end_of_string (when given) points past it
// and any following blank lines and comments. Null when it does not parse
// or verify.
[[nodiscard]] authority_cert_t *authority_cert_parse_from_string(const char *s,
                                                                 const char **end_of_string);

// One entry at *s of a vote (`vote` and `vote_rs` given; filled in place and
// returned as &vote_rs->status) or of a consensus (both null; a new entry).
// *s moves past the entry whether or not it is accepted; `tokens` (empty)
// and `area` are scratch space, empty and cleared on return.
[[nodiscard]] routerstatus_t *routerstatus_parse_entry_from_string(
    memarea_t *area, const char **s, smartlist_t *tokens, networkstatus_t *vote,
    vote_routerstatus_t *vote_rs, int consensus_method, consensus_flavor_t flav);

// A vote, opinion or consensus (as `ns_type` expects) from the NUL-terminated
// `s`; *eos_out (when given) points at the next document's first line or
// the end of the text. Null when it does not parse.
[[nodiscard]] networkstatus_t *networkstatus_parse_vote_from_string(const char *s,
                                                                    const char **eos_out,
                                                                    networkstatus_type_t ns_type);

// A detached-signature document [s, eos) (eos null: to the NUL), or null.
[[nodiscard]] ns_detached_signatures_t *networkstatus_parse_detached_signatures(const char *s,
                                                                                const char *eos);

struct zub_addr_t;
// The first "or-address" item of `list` that names one IPv6 address (a
// 128-bit mask) and a single port: 1 with both copied out, else 0.
int find_single_ipv6_orport(const smartlist_t *list, zub_addr_t *addr_out, uint16_t *port_out);
// The same test of one item: 1 with the address and port copied out, else 0.
int read_single_ipv6_orport(const char *item, zub_addr_t *addr_out, uint16_t *port_out);

// ---- Server descriptors and extra-info documents ----

struct digestmap_t;
struct extrainfo_t;
struct routerinfo_t;
enum saved_location_t : int;

// What the Ed25519 descriptor signatures hash in front of the signed text.
#define ROUTER_ED25519_SIG_PREFIX "Zub router descriptor signature v1"
// Into digest_out (32 bytes): SHA-256 of the prefix above and the stretch
// of [s, end) from `start_keyword` through "\nrouter-sig-ed25519 ", which
// that line signs. -1 when the stretch is not there.
int router_ed25519_signed_digest(const char *s, const char *end, const char *start_keyword,
                                 uint8_t *digest_out);
struct ed25519_checkable_t;
struct zub_cert_t;
// Fills `out` to check the base64 signature of that digest by the
// certificate's signing key; -1 (logged) when the signature does not decode.
int router_ed25519_sig_checkable(ed25519_checkable_t *out, const char *sig_b64,
                                 const zub_cert_t *cert, const uint8_t *digest);

// One server descriptor [s, end) (end null: to the NUL), or null (logged).
// With `cache_copy` the result keeps its text. Annotation lines in front
// need `allow_annotations`; `prepend_annotations` (not with it) is
// annotation text to add. *can_dl_again_out (when given) tells whether a
// document of this digest may be fetched again: 1 when every check the
// digest covers passed.
[[nodiscard]] routerinfo_t *router_parse_entry_from_string(const char *s, const char *end,
                                                           int cache_copy,
                                                           int allow_annotations,
                                                           const char *prepend_annotations,
                                                           int *can_dl_again_out);
// Every descriptor (or, with want_extrainfo, every extra-info document) of
// the text at *s, appended to `dest`; *s moves past the last one read.
// Documents of `saved_location` other than SAVED_NOWHERE get their location
// and their offset from the text start. Digests of documents that must not
// be fetched again go to invalid_digests_out when given. Returns 0.
int router_parse_list_from_string(const char **s, const char *eos, smartlist_t *dest,
                                  saved_location_t saved_location, int want_extrainfo,
                                  int allow_annotations, const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out);
// One extra-info document [s, end). `routermap` (RSA identity digest to a
// held routerinfo_t, or null) supplies the signer: without one the RSA
// signature is kept pending in the result.
[[nodiscard]] extrainfo_t *extrainfo_parse_entry_from_string(const char *s, const char *end,
                                                             int cache_copy,
                                                             digestmap_t *routermap,
                                                             int *can_dl_again_out);
// Where the list splitter finds the router list's identity map for the
// extra-info documents it reads; until one is set it passes none.
using routerparse_identity_map_fn = digestmap_t *(*)(void);
void router_parse_set_identity_map_fn(routerparse_identity_map_fn fn);

// ---- Microdescriptors ----

// Every microdescriptor of [s, eos) (eos null: to the NUL), in a new list
// (possibly empty). Bodies of text from the cache file itself
// (SAVED_IN_CACHE) point into it; others are copies. The SHA-256 digests of
// the unparseable ones go to invalid_digests_out when given.
[[nodiscard]] smartlist_t *microdescs_parse_from_string(const char *s, const char *eos,
                                                        int allow_annotations,
                                                        saved_location_t where,
                                                        smartlist_t *invalid_digests_out);

// ---- Bandwidth weights ----

// 1 when the consensus's bandwidth weights satisfy the balancing equations
// of the case its bandwidth totals fall into, else 0; every failure is
// logged. The consensus method is not used.
int networkstatus_verify_bw_weights(networkstatus_t *ns, int consensus_method);
