#pragma once
// The common header of every stored signed document: server descriptors,
// extra-info documents and authority certificates.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "feature/dircommon/download_status_st.h"
#include "lib/crypt_ops/crypto_digest.h"

struct zub_cert_t;

enum saved_location_t : int {
  SAVED_NOWHERE = 0,
  SAVED_IN_CACHE = 1,
  SAVED_IN_JOURNAL = 2,
};

struct signed_descriptor_t {
  // The document with its annotations, NUL-terminated; null when the text
  // lives only in the mapped store file.
  char *signed_descriptor_body;
  size_t annotations_len;
  size_t signed_descriptor_len;
  char signed_descriptor_digest[DIGEST_LEN];
  char identity_digest[DIGEST_LEN];
  time_t published_on;
  char extra_info_digest[DIGEST_LEN];
  char extra_info_digest256[DIGEST256_LEN];
  zub_cert_t *signing_key_cert;  // owned
  download_status_t ei_dl_status;
  saved_location_t saved_location;
  off_t saved_offset;
  int routerlist_index;  // -1 when not listed
  time_t last_listed_as_valid_until;
  unsigned int do_not_cache : 1;
  unsigned int is_extrainfo : 1;
  unsigned int extrainfo_is_bogus : 1;
  unsigned int send_unencrypted : 1;
};
