#include "feature/hs_common/shared_random_client.h"

#include <cstring>

#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/string/parse_int.h"

sr_srv_t *sr_parse_srv(const smartlist_t *args)
{
  if (smartlist_len(args) < 2)
    return nullptr;
  const char *count = static_cast<const char *>(smartlist_get(args, 0));
  const char *value = static_cast<const char *>(smartlist_get(args, 1));
  int ok = 0;
  uint64_t num_reveals = zub_parse_uint64(count, 10, 0, UINT64_MAX, &ok, nullptr);
  if (!ok)
    return nullptr;
  if (strlen(value) != SR_SRV_VALUE_BASE64_LEN)
    return nullptr;
  auto *srv = zub_new_zero<sr_srv_t>();
  srv->num_reveals = num_reveals;
  // The trailing "=" is left out, so exactly 32 bytes must come out.
  if (base64_decode(reinterpret_cast<char *>(srv->value), sizeof(srv->value), value,
                    SR_SRV_VALUE_BASE64_LEN - 1) != SR_SRV_VALUE_LEN) {
    zub_free(srv);
    return nullptr;
  }
  return srv;
}
