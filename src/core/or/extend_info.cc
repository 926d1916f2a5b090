#include "core/or/extend_info.h"

#include "lib/ctime/di_ops.h"
#include "lib/log/util_bug.h"

int extend_info_supports_ntor(const extend_info_t *ei)
{
  zub_require(ei);
  return !safe_mem_is_zero(ei->curve25519_onion_key.public_key, CURVE25519_PUBKEY_LEN);
}
