#include "feature/dircommon/dir_resource.h"

#include <cstring>
#include <string>

#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"

namespace {
void no_request(int, const routerstatus_t *, const char *) {}
dir_resource_hooks_t hooks;

// Decodes one element; a new digest, or null.
char *decode_one(const std::string &elt, int flags)
{
  if (flags & DSR_HEX) {
    if (elt.size() != HEX_DIGEST_LEN)
      return nullptr;
    char *d = static_cast<char *>(zub_malloc(DIGEST_LEN));
    if (base16_decode(d, DIGEST_LEN, elt.data(), elt.size()) != DIGEST_LEN) {
      zub_free(d);
      return nullptr;
    }
    return d;
  }
  if (flags & DSR_BASE64) {
    const size_t want = (flags & DSR_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
    const size_t chars = (flags & DSR_DIGEST256) ? 43 : 27;
    if (elt.size() != chars)
      return nullptr;
    char buf[DIGEST256_LEN + 3];
    if (base64_decode(buf, sizeof(buf), elt.data(), elt.size()) != int(want))
      return nullptr;
    return static_cast<char *>(zub_memdup(buf, want));
  }
  return zub_strndup(elt.data(), elt.size());
}
}  // namespace

int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int decode_flags)
{
  std::string res = resource;
  const bool z = res.size() >= 2 && res.compare(res.size() - 2, 2, ".z") == 0;
  if (z)
    res.resize(res.size() - 2);
  if (compressed_out)
    *compressed_out = z;
  const char sep = (decode_flags & DSR_BASE64) ? '-' : '+';
  smartlist_t *found = smartlist_new();
  size_t at = 0;
  int rv = 0;
  while (at <= res.size() && !res.empty()) {
    size_t end = res.find(sep, at);
    if (end == std::string::npos)
      end = res.size();
    char *d = decode_one(res.substr(at, end - at), decode_flags);
    if (!d) {
      rv = -1;
      break;
    }
    smartlist_add(found, d);
    at = end + 1;
  }
  if (rv < 0)
    SMARTLIST_FOREACH(found, char *, d, zub_free(d));
  else
    smartlist_add_all(fp_out, found);
  smartlist_free(found);
  return rv;
}

int dir_split_resource_into_fingerprint_pairs(const char *res, smartlist_t *pairs_out)
{
  std::string text = res;
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".z") == 0)
    text.resize(text.size() - 2);
  smartlist_t *found = smartlist_new();
  size_t at = 0;
  int rv = 0;
  while (at < text.size()) {
    size_t end = text.find('+', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string elt = text.substr(at, end - at);
    char pair[2 * DIGEST_LEN];
    if (elt.size() != 2 * HEX_DIGEST_LEN + 1 || elt[HEX_DIGEST_LEN] != '-' ||
        base16_decode(pair, DIGEST_LEN, elt.data(), HEX_DIGEST_LEN) != DIGEST_LEN ||
        base16_decode(pair + DIGEST_LEN, DIGEST_LEN, elt.data() + HEX_DIGEST_LEN + 1,
                      HEX_DIGEST_LEN) != DIGEST_LEN) {
      rv = -1;
      break;
    }
    smartlist_add(found, zub_memdup(pair, sizeof(pair)));
    at = end + 1;
  }
  if (rv < 0)
    SMARTLIST_FOREACH(found, char *, d, zub_free(d));
  else
    smartlist_add_all(pairs_out, found);
  smartlist_free(found);
  return rv;
}

void directory_request_to_routerstatus(int dir_purpose, const routerstatus_t *rs,
                                       const char *resource)
{
  hooks.request_to_routerstatus.get_or(no_request)(dir_purpose, rs, resource);
}

dir_resource_hooks_t *dir_resource_hooks(void)
{
  return &hooks;
}

void dir_resource_hooks_reset(void)
{
  hooks = dir_resource_hooks_t{};
}
