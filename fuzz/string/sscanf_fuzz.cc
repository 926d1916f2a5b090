// The restricted scanner and the bounded number parsers over arbitrary text.
// The first byte picks a pattern of the kinds the daemon uses; "%lu" is also
// checked against strtoull() on the same leading digits.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/parse_int.h"
#include "lib/string/scanf.h"

namespace {

// With "12ab" n is 2, so the scanner must return 1 and store 12. Text that doesn't start with a
// digit, such as "+5", must give 0.
void check_lu_against_strtoull(const char *text)
{
  unsigned long v = 0;
  const int r = zub_sscanf(text, "%lu", &v);
  size_t n = 0;
  while (n < 9999 && text[n] >= '0' && text[n] <= '9')
    ++n;
  if (n == 0) {
    if (r != 0)
      abort();
    return;
  }
  // Only the digits are copied, so strtoull() can't accept a sign or space the count refused.
  const std::string digits(text, n);
  // strtoull() sets errno on overflow but never clears it.
  errno = 0;
  const unsigned long long want = strtoull(digits.c_str(), nullptr, 10);
  // A number too large must be refused by the scanner, not clamped.
  if (errno == ERANGE ? r != 0 : (r != 1 || v != want))
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An empty input has no byte to pick the pattern.
  if (size == 0)
    return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *s = text.c_str();

  unsigned u[4];
  unsigned long lu;
  int d;
  long ld;
  double f;
  // Room for the 16 characters of "%16s" and the ending zero.
  char word[17], c;
  // Byte 14 gives 6, the strtoull() check; 7 reaches the default.
  switch (data[0] % 8) {
  case 0:
    (void)zub_sscanf(s, "%u.%u.%u.%u", &u[0], &u[1], &u[2], &u[3]);
    break;
  case 1:
    (void)zub_sscanf(s, "%2x%2x%2x", &u[0], &u[1], &u[2]);
    break;
  case 2:
    (void)zub_sscanf(s, "%d %ld%%", &d, &ld);
    break;
  case 3:
    (void)zub_sscanf(s, "%lf %16s", &f, word);
    break;
  case 4:
    (void)zub_sscanf(s, "%4u-%2u-%2u %2u:%2u:%c", &u[0], &u[1], &u[2], &u[3], &u[0], &c);
    break;
  case 5:
    (void)zub_sscanf(s, "%16s %lx", word, &lu);
    break;
  case 6:
    check_lu_against_strtoull(s);
    break;
  default: {
    int ok;
    const char *next;
    (void)zub_parse_long(s, 0, -1000, 1000, &ok, &next);
    (void)zub_parse_ulong(s, 16, 0, 65535, &ok, nullptr);
    (void)zub_parse_uint64(s, 10, 1, UINT64_MAX, &ok, &next);
    (void)zub_parse_double(s, -1.0, 1.0, &ok, &next);
    break;
  }
  }
  return 0;
}
