#pragma once
// Resource names of directory requests, and a request to one chosen
// server: what the network view asks of the directory client.

#include "feature/dircommon/download_status_st.h"
#include "lib/log/hook.h"

struct routerstatus_t;
struct smartlist_t;

#define DSR_HEX 1
#define DSR_BASE64 2
#define DSR_DIGEST256 4
// Splits the text after a resource prefix on "+" (hex) or "-" (base64),
// dropping a trailing ".z", and appends each decoded digest (20 bytes for
// hex, 32 for base64 with DSR_DIGEST256) newly allocated to `fp_out`.
// 0, or -1 (nothing appended) when an element does not decode.
// `decompress_out` is unused here and may be null.
int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int decode_flags);
// "fp-sk/" resources: entries of identity hex, "-", signing-key hex, joined
// by "+"; each appended as a new 40-byte identity-then-key pair. 0 or -1.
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
