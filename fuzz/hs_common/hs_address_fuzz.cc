// An onion address label as a user types it: parsing never reads past the
// text, and whatever validates is the address built again from its key, in
// lower case.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"

namespace {

void check(bool ok)
{
  if (!ok)
    __builtin_trap();
}

bool start(void)
{
  log_global_min_severity_ = LOG_ERR;
  check(crypto_global_init(0, nullptr, nullptr) == 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = start();
  (void)ready;
  const char *chars = reinterpret_cast<const char *>(data);
  const std::string text(chars, strnlen(chars, size));
  ed25519_public_key_t key;
  char checksum[HS_SERVICE_ADDR_CHECKSUM_LEN];
  uint8_t version = 0;
  const int parsed = hs_parse_address(text.c_str(), &key, checksum, &version);
  const int valid = hs_address_is_valid(text.c_str());
  check(valid == 0 || valid == 1);
  check(!valid || parsed == 0);
  if (valid) {
    check(version == HS_VERSION_THREE);
    char rebuilt[HS_SERVICE_ADDR_LEN_BASE32 + 1];
    hs_build_address(&key, version, rebuilt);
    std::string lower = text;
    for (char &c : lower)
      c = char(tolower(static_cast<unsigned char>(c)));
    check(lower == rebuilt);
  }
  return 0;
}
