#pragma once
// What the diff and cache tests compute on their own: SHA3-256 by the
// crypto library, a consensus's signed part, and an entry's body as text.

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "feature/dircache/conscache.h"
#include "support/dirdoc_gen.h"

inline std::string sha3_raw(const std::string &s)
{
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), out, &len, EVP_sha3_256(), nullptr) != 1)
    return std::string();
  return std::string(reinterpret_cast<char *>(out), len);
}

inline std::string sha3_hex(const std::string &s)
{
  return dirgen::hex(sha3_raw(s));
}

// From the start through the space after the first "directory-signature";
// the whole text when there is none.
inline std::string signed_part(const std::string &doc)
{
  const size_t p = doc.find("\ndirectory-signature ");
  return p == std::string::npos ? doc : doc.substr(0, p + strlen("\ndirectory-signature "));
}

// The body, mapped as the store maps it; "<none>" when it cannot be.
inline std::string body_of(consensus_cache_entry_t *ent)
{
  const uint8_t *body = nullptr;
  size_t len = 0;
  if (consensus_cache_entry_get_body(ent, &body, &len) < 0)
    return "<none>";
  return std::string(reinterpret_cast<const char *>(body), len);
}
