#pragma once
// Resource names of directory requests, and a request to one chosen
// server: what the network view asks of the directory client.

#include "feature/dircommon/download_status_st.h"
#include "lib/log/hook.h"

struct routerstatus_t;
struct smartlist_t;

// How a resource's pieces are read: decoded from hexadecimal or Base64,
// 32-byte digests instead of 20-byte ones, sorted with duplicates removed.
#define DSR_HEX 1
#define DSR_BASE64 2
#define DSR_LONG_DIGEST 4
#define DSR_SORTED_UNIQUE 8
// Splits the text after a resource prefix at "+" (at "-" with DSR_BASE64,
// since Base64 digests may hold "+"), dropping a trailing ".z" (then
// *compressed_out, when given, is 1, else 0), and appends each piece to
// `fp_out` as a new string, or decoded as a new 20-byte (32 with
// DSR_LONG_DIGEST) digest. A piece of the wrong length or that does not
// decode is skipped, logged; the others keep their order unless
// DSR_SORTED_UNIQUE. Always 0.
int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int flags);
// "fp-sk/" resources: pieces of identity hex, "-", signing-key hex, joined
// by "+"; each well-formed one appended as a new 40-byte identity-then-key
// pair, sorted with duplicates removed (bad ones skipped, logged). Always 0.
int dir_split_resource_into_fingerprint_pairs(const char *res, smartlist_t *pairs_out);

// Requests `resource` for `dir_purpose` from exactly the server of `rs`.
void directory_request_to_routerstatus(int dir_purpose, const routerstatus_t *rs,
                                       const char *resource);

struct dir_resource_hooks_t {
  // The directory client, wired at start-up; tests record here instead.
  // Unset, nothing is sent.
  zub_hook<void(int dir_purpose, const routerstatus_t *rs, const char *resource)>
      request_to_routerstatus;
};
dir_resource_hooks_t *dir_resource_hooks(void);
void dir_resource_hooks_reset(void);
