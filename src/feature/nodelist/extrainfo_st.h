#pragma once
// One parsed extra-info document.

#include <cstddef>
#include <cstdint>

#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/malloc/malloc.h"

struct extrainfo_t {
  signed_descriptor_t cache_info;  // is_extrainfo set
  // SHA-256 of the whole document text.
  uint8_t digest256[DIGEST256_LEN];
  char nickname[20];  // up to 19 characters and a NUL
  // Set by the router list when a later signature check fails.
  unsigned int bad_sig : 1;
  // The RSA signature left unchecked because the signer was not known when
  // the document was parsed.
  char *pending_sig;
  size_t pending_sig_len;
};

// Frees the document with its certificate, text and pending signature.
// Accepts null.
void extrainfo_free_(extrainfo_t *extrainfo);
#define extrainfo_free(e) FREE_AND_NULL(extrainfo_free_, (e))
