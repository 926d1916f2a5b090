#include "lib/crypt_ops/crypto_sodium.h"

#include <sodium.h>

#include "lib/log/log.h"

int crypto_sodium_init(void)
{
  // 0 the first time, 1 when already done; both are fine.
  if (sodium_init() < 0) {
    log_warn(LD_CRYPTO, "Unable to initialize libsodium.");
    return -1;
  }
  return 0;
}
