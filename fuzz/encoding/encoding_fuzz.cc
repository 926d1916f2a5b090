// The text decoders over arbitrary input. Whatever decodes must survive an
// encode-decode round trip unchanged, hex must re-encode to the upper-cased
// input, and no decoder may write past its destination or claim more bytes
// than it had room for.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/encoding/binascii.h"
#include "lib/encoding/pem.h"
#include "lib/log/log.h"

namespace {

void check_base64(const char *text, size_t len)
{
  std::vector<char> out(len * 3 / 4 + 3);
  const int n = base64_decode(out.data(), out.size(), text, len);
  if (n < 0)
    return;
  if (size_t(n) > out.size())
    abort();
  std::vector<char> enc(base64_encode_size(size_t(n), BASE64_ENCODE_MULTILINE) + 1);
  if (base64_encode(enc.data(), enc.size(), out.data(), size_t(n), BASE64_ENCODE_MULTILINE) < 0)
    abort();
  std::vector<char> again(size_t(n) + 1);
  if (base64_decode(again.data(), again.size(), enc.data(), strlen(enc.data())) != n ||
      memcmp(again.data(), out.data(), size_t(n)) != 0)
    abort();
}

void check_base32(const char *text, size_t len)
{
  const size_t n = len * 5 / 8;
  std::vector<char> out(n + 1);
  if (base32_decode(out.data(), out.size(), text, len) != 0)
    return;
  std::vector<char> enc(base32_encoded_size(n));
  base32_encode(enc.data(), enc.size(), out.data(), n);
  std::vector<char> again(n + 1);
  if (base32_decode(again.data(), again.size(), enc.data(), strlen(enc.data())) != 0 ||
      memcmp(again.data(), out.data(), n) != 0)
    abort();
  // Too small a destination is an error, never a crash.
  if (n > 0 && base32_decode(out.data(), n - 1, text, len) != -1)
    abort();
}

void check_base16(const char *text, size_t len)
{
  std::vector<char> out(len / 2 + 1);
  const int n = base16_decode(out.data(), out.size(), text, len);
  if (n < 0)
    return;
  std::vector<char> enc(BASE16_BUFSIZE(size_t(n)));
  base16_encode(enc.data(), enc.size(), out.data(), size_t(n));
  for (size_t i = 0; i < len; ++i) {
    if (enc[i] != toupper(static_cast<unsigned char>(text[i])))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool logging_ready = (init_logging(1), true);
  (void)logging_ready;
  const char *text = reinterpret_cast<const char *>(data);
  check_base64(text, size);
  check_base32(text, size);
  check_base16(text, size);
  std::vector<char> out(size + 1);
  const int n = pem_decode(out.data(), out.size(), text, size, "RSA PUBLIC KEY");
  if (n > int(out.size()))
    abort();
  return 0;
}
