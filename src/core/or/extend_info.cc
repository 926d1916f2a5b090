#include "core/or/extend_info.h"

#include "lib/crypt_ops/crypto_rsa.h"

void extend_info_free_(extend_info_t *info)
{
  if (!info)
    return;
  crypto_pk_free(info->onion_key);
  zub_free(info);
}
