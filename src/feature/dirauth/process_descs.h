#pragma once
// The authority's judgement of relays: the approved-routers list with its
// status bits, the rules that refuse, invalidate or mark a relay as a bad
// exit, and the admission of uploaded descriptors and extra-info documents.
// The node list asks the rules of every descriptor it stores, through its
// hooks. Main thread only.

#include <cstddef>
#include <cstdint>

#include "feature/nodelist/routerlist.h"  // was_router_added_t

struct config_line_t;
struct crypto_pk_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;

// Status bits of a relay; 0 is nothing special.
#define FP_INVALID 2   // listed, but not valid
#define FP_REJECT 4    // refused
#define FP_BADEXIT 16  // a bad exit
typedef uint32_t router_status_t;

// The largest documents taken in an upload (their signed part).
#define MAX_DESCRIPTOR_UPLOAD_SIZE 20000
#define MAX_EXTRAINFO_UPLOAD_SIZE 50000
// How far a descriptor's publication time may lie ahead and behind.
#define ROUTER_ALLOW_SKEW (60 * 60 * 12)
#define ROUTER_MAX_AGE_TO_PUBLISH (60 * 60 * 24)

// ---- The rules ----

// The status bits of `ri`; *msg, when given, receives a static reason when
// it is refused (or marked invalid by the list). Address-policy decisions
// are logged at `severity`.
uint32_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg, int severity);
// Whether the relay of a consensus entry would be refused (by identity,
// address and ORPort; its version is not known).
int dirserv_would_reject_router(const routerstatus_t *rs);
// Sets the node's is_valid and is_bad_exit from the bits.
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus);
// Whether to refuse a descriptor the router list is about to add: -1 with a
// static reason in *msg (required), or 0 with *valid_out telling whether
// the relay is valid. With `complain` refusals of a relay that gives its
// contact are logged at notice.
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                   int *valid_out);

// Approves our own relay by its identity key. 0, or -1 (logged) when its
// fingerprint cannot be computed.
int dirserv_add_own_fingerprint(crypto_pk_t *pk);
// Replaces the list by one read from approved-routers lines; 0.
int dirserv_set_fingerprint_list_from_lines(const config_line_t *lines);
// The status bits the list gives the identity (20 bytes).
router_status_t dirserv_get_listed_status(const char *id_digest);
// Frees the list.
void dirserv_free_fingerprint_list(void);

// ---- Admission and reload ----

// Reads "approved-routers" from the data directory in place of the list and
// re-judges every relay with a descriptor. 0 (also when the file is
// missing), or -1 when it is not a file of configuration lines, with the
// old list kept.
int dirserv_load_fingerprint_file(void);
// Admits one descriptor (taken over) from `source`: its result, with a
// static message in *msg (or null).
was_router_added_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg, const char *source);
// Admits every descriptor and then every extra-info document of an upload
// of `desclen` bytes (a NUL follows them), all of `purpose`, from
// `source`: the most severe result, with a static message in *msg
// (required).
was_router_added_t dirserv_add_multiple_descriptors(const char *desc, size_t desclen,
                                                    uint8_t purpose, const char *source,
                                                    const char **msg);
