/*
 * Turns the digest lists in directory resources into binary digests, and passes requests to relays
 * on through a replaceable hook. Both splitters drop a final ".z", cut the text at its separators
 * and append newly allocated items that the caller frees. A malformed digest is logged and skipped
 * while the others go on, so the result is 0 even when nothing decodes.
 */
#include "feature/dircommon/dir_resource.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {
// Used while no hook is set, which makes a request do nothing.
void no_request(int, const routerstatus_t *, const char *) {}
dir_resource_hooks_t hooks;

constexpr size_t HEX_DIGEST256_LEN = 2 * DIGEST256_LEN;

// Drops a final ".z" (of a text longer than two characters); whether there
// was one.
bool strip_z_suffix(std::string &text)
{
  // "ab.z" becomes "ab", while a bare ".z" is left as it is.
  if (text.size() <= 2 || text.compare(text.size() - 2, 2, ".z"))
    return false;
  text.resize(text.size() - 2);
  return true;
}

// The pieces of `text` between the separators, empty ones included.
std::vector<std::string> split_at(const std::string &text, char sep)
{
  std::vector<std::string> pieces;
  size_t at = 0;
  for (;;) {
    // "a+b" gives "a" and "b", "a+" gives "a" and an empty piece, and an empty text gives one
    // empty piece.
    const size_t end = text.find(sep, at);
    pieces.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos)
      return pieces;
    at = end + 1;
  }
}

// One piece decoded into `out` (digest_len bytes); false, logged, when it
// is not a digest of the standard form.
bool decode_piece(const std::string &piece, int flags, size_t digest_len, char *out)
{
  const bool hex = flags & DSR_HEX;
  const bool long_digest = flags & DSR_LONG_DIGEST;
  // Unpadded Base64 carries 6 bits a character: 27 characters make 162 bits for a 160-bit digest,
  // 43 make 258 for 256. In hexadecimal each byte takes two characters.
  const size_t want_chars =
      hex ? (long_digest ? HEX_DIGEST256_LEN : HEX_DIGEST_LEN) : (long_digest ? 43 : 27);
  if (piece.size() != want_chars) {
    log_info(LD_DIR, "Skipping digest %s with non-standard length.", escaped(piece.c_str()));
    return false;
  }
  // Base64 text of 27 or 43 characters leaves a few bits over: room for
  // the decoder, which may write a byte past the digest.
  char buf[DIGEST256_LEN + 3];
  const int got = hex ? base16_decode(buf, digest_len, piece.data(), piece.size())
                      : base64_decode(buf, sizeof(buf), piece.data(), piece.size());
  // The decoder must yield exactly one digest; `out` stays untouched otherwise.
  if (got != int(digest_len)) {
    log_info(LD_DIR, "Skipping non-decodable digest %s", escaped(piece.c_str()));
    return false;
  }
  memcpy(out, buf, digest_len);
  return true;
}

// Sorts fixed-length byte strings and drops repeats.
void sort_unique(std::vector<std::string> &items)
{
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int flags)
{
  zub_require(fp_out);
  const bool hex = flags & DSR_HEX;
  const bool base64 = flags & DSR_BASE64;
  // At most one decoding may be asked for. With neither, the pieces are passed on as text.
  zub_require(!(hex && base64));
  const size_t digest_len = (flags & DSR_LONG_DIGEST) ? DIGEST256_LEN : DIGEST_LEN;
  std::string text = resource;
  const bool z = strip_z_suffix(text);
  if (compressed_out)
    *compressed_out = z;
  std::vector<std::string> items;
  // '+' is itself a Base64 character, so Base64 lists are separated by '-'.
  for (const std::string &piece : split_at(text, base64 ? '-' : '+')) {
    // Undecoded pieces are not checked, and empty ones are kept.
    if (!hex && !base64) {
      items.push_back(piece);
      continue;
    }
    std::string digest(digest_len, '\0');
    if (decode_piece(piece, flags, digest_len, digest.data()))
      items.push_back(std::move(digest));
  }
  // std::string orders by unsigned byte value, as digests are compared.
  if (flags & DSR_SORTED_UNIQUE)
    sort_unique(items);
  // Decoded digests can contain zero bytes and get no terminator, so their length comes from the
  // flags; text pieces are NUL-terminated copies.
  for (const std::string &item : items)
    smartlist_add(fp_out, (hex || base64) ? zub_memdup(item.data(), item.size())
                                          : zub_strndup(item.data(), item.size()));
  return 0;
}

// Each result is 2 * DIGEST_LEN bytes, the two digests back to back. Pairs come out sorted and
// without repeats, not in request order.
int dir_split_resource_into_fingerprint_pairs(const char *res, smartlist_t *pairs_out)
{
  std::string text = res;
  (void)strip_z_suffix(text);
  std::vector<std::string> pairs;
  for (const std::string &piece : split_at(text, '+')) {
    // Two hexadecimal digests and the dash between them: 40 + 1 + 40 = 81 characters. This check
    // also makes the fixed offsets below valid.
    if (piece.size() != 2 * HEX_DIGEST_LEN + 1) {
      log_info(LD_DIR, "Skipping digest pair %s with non-standard length.",
               escaped(piece.c_str()));
      continue;
    }
    if (piece[HEX_DIGEST_LEN] != '-') {
      log_info(LD_DIR, "Skipping digest pair %s with missing dash.", escaped(piece.c_str()));
      continue;
    }
    // The first digest fills bytes 0 to 19 and the second bytes 20 to 39, read from the character
    // after the dash.
    std::string pair(2 * DIGEST_LEN, '\0');
    if (base16_decode(pair.data(), DIGEST_LEN, piece.data(), HEX_DIGEST_LEN) != DIGEST_LEN ||
        base16_decode(pair.data() + DIGEST_LEN, DIGEST_LEN, piece.data() + HEX_DIGEST_LEN + 1,
                      HEX_DIGEST_LEN) != DIGEST_LEN) {
      log_info(LD_DIR, "Skipping non-decodable digest pair %s", escaped(piece.c_str()));
      continue;
    }
    pairs.push_back(std::move(pair));
  }
  sort_unique(pairs);
  for (const std::string &pair : pairs)
    smartlist_add(pairs_out, zub_memdup(pair.data(), pair.size()));
  return 0;
}

void directory_request_to_routerstatus(int dir_purpose, const routerstatus_t *rs,
                                       const char *resource)
{
  hooks.request_to_routerstatus.get_or(no_request)(dir_purpose, rs, resource);
}

dir_resource_hooks_t *dir_resource_hooks(void)
{
  // The live table, so changes take effect with the next request. The pointer remains valid across
  // dir_resource_hooks_reset, which assigns to the same object.
  return &hooks;
}

void dir_resource_hooks_reset(void)
{
  hooks = dir_resource_hooks_t{};
}
