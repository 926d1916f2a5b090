#include "lib/encoding/pem.h"

#include <cstring>

#include "lib/encoding/binascii.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

size_t pem_encoded_size(size_t srclen, const char *objtype)
{
  return base64_encode_size(srclen, BASE64_ENCODE_MULTILINE) + strlen(objtype) * 2 + 33;
}

int pem_encode(char *dest, size_t destlen, const void *src, size_t srclen, const char *objtype)
{
  int r = zub_snprintf(dest, destlen, "-----BEGIN %s-----\n", objtype);
  if (r < 0)
    return -1;
  size_t offset = static_cast<size_t>(r);
  r = base64_encode(dest + offset, destlen - offset, src, srclen, BASE64_ENCODE_MULTILINE);
  if (r < 0)
    return -1;
  offset += static_cast<size_t>(r);
  if (zub_bug_if(offset > destlen))
    return -1;
  r = zub_snprintf(dest + offset, destlen - offset, "-----END %s-----\n", objtype);
  if (r < 0)
    return -1;
  zub_require(offset + static_cast<size_t>(r) + 1 <= pem_encoded_size(srclen, objtype));
  return 0;
}

int pem_decode(void *dest, size_t destlen, const char *src, size_t srclen, const char *objtype)
{
  const char *eos = src + srclen;
  src = eat_whitespace_eos(src, eos);

  char *tag = nullptr;
  zub_asprintf(&tag, "-----BEGIN %s-----\n", objtype);
  const size_t taglen = strlen(tag);
  const bool begins = static_cast<size_t>(eos - src) >= taglen && !memcmp(src, tag, taglen);
  zub_free(tag);
  if (!begins)
    return -1;
  src += taglen;

  zub_asprintf(&tag, "\n-----END %s-----", objtype);
  const char *end = static_cast<const char *>(zub_memstr(src, eos - src, tag));
  zub_free(tag);
  if (!end)
    return -1;
  return base64_decode(dest, destlen, src, static_cast<size_t>(end - src));
}
