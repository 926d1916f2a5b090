#include "lib/crypt_ops/crypto_openssl_mgt.h"

#include <openssl/err.h>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

const char *or_null(const char *s)
{
  return (s && *s) ? s : "(null)";
}

}  // namespace

void crypto_openssl_log_errors(int severity, const char *doing)
{
  if (zub_bug_if(doing == nullptr))
    doing = "(null)";
  const char *func = nullptr;
  unsigned long err;
  while ((err = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
    log_fn(severity, LD_CRYPTO, "crypto error while %s: %s (in %s:%s)", doing,
           or_null(ERR_reason_error_string(err)), or_null(ERR_lib_error_string(err)),
           or_null(func));
  }
}
