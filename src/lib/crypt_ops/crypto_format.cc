/*
 * Converts keys, digests and signatures between raw bytes and text, and stores key bytes in files
 * that open with a typed, tagged header. The Ed25519 public key converters are casts over the
 * 32-byte digest ones, which share two helpers with the 20-byte forms: one encodes and aborts on a
 * size mismatch, the other decodes and insists on an exact byte count. Curve25519 keys and
 * signatures have their own code because their padding differs. The file reader accepts a header
 * only if it has the layout the writer produces, and wipes its copy of the contents on success and
 * on a malformed file.
 */
#include "lib/crypt_ops/crypto_format.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/files.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Room for the padded text of 64 bytes and its NUL.
constexpr size_t base64_max_text = 89;

// Unpadded base64 of len (at most 64) bytes into out, which has room for
// the text and a NUL.
void to_base64_nopad(char *out, size_t outlen, const void *data, size_t len)
{
  char buf[base64_max_text];
  int n = base64_encode_nopad(buf, sizeof(buf), data, len);
  // The bound leaves room for the NUL copied below: 20 bytes give 27 characters, which fit an
  // outlen of 28 but not of 27. A mismatch is a programming error, so it aborts instead of
  // returning.
  zub_require(n >= 0 && size_t(n) < outlen);
  memcpy(out, buf, size_t(n) + 1);
}

// Succeeds only if the text decodes to exactly destlen bytes; a shorter or longer result is -1,
// even when the base64 itself is valid.
int from_base64_exact(void *dest, size_t destlen, const char *text)
{
  // Digests and keys are nearly always in the strict unpadded form; the
  // general decoder takes whatever else it accepts.
  const size_t len = strlen(text);
  if (base64_decode_exact_nopad(dest, destlen, text, len) == int(destlen))
    return 0;
  return base64_decode(dest, destlen, text, len) == int(destlen) ? 0 : -1;
}

// Size of the header on disk. Changing it would make existing tagged files unreadable.
constexpr size_t kTagHeaderLen = 32;

}  // namespace

int crypto_write_tagged_contents_to_file(const char *fname, const char *typestring,
                                         const char *tag, const uint8_t *data, size_t datalen)
{
  char header[kTagHeaderLen];
  // The bytes after the text go to disk too, and the reader rejects a header with anything but NUL
  // there.
  memset(header, 0, sizeof(header));
  // The fixed parts take 8 characters, so typestring and tag together may have at most 23 for the
  // text and its NUL to fit in 32 bytes.
  if (zub_snprintf(header, sizeof(header), "== %s: %s ==", typestring, tag) < 0)
    return -1;
  // Both chunks and the header live on this stack frame, so the list must not outlive the call;
  // freeing the list does not free them.
  sized_chunk_t ch0 = {header, sizeof(header)};
  sized_chunk_t ch1 = {reinterpret_cast<const char *>(data), datalen};
  smartlist_t *chunks = smartlist_new();
  smartlist_add(chunks, &ch0);
  smartlist_add(chunks, &ch1);
  int r = write_chunks_to_file(fname, chunks, 1, 0);
  smartlist_free(chunks);
  return r;
}

ssize_t crypto_read_tagged_contents_from_file(const char *fname, const char *typestring,
                                              char **tag_out, uint8_t *data_out,
                                              ssize_t data_out_len)
{
  *tag_out = nullptr;
  struct stat st;
  char *content = read_file_to_str(fname, RFTS_BINARY | RFTS_QUIET_MISSING, &st);
  if (!content)
    return -1;
  // The length comes from the file's size and not from strlen, since header padding and key bytes
  // may contain NULs.
  const size_t size = size_t(st.st_size);
  const size_t typelen = strlen(typestring);
  char hdr[kTagHeaderLen + 1];
  size_t len = 0;
  // The order matters: the subtraction would wrap for a file under 32 bytes, and a negative
  // data_out_len would turn into a huge size_t.
  bool ok = size >= kTagHeaderLen && data_out_len >= 0 &&
            size - kTagHeaderLen <= size_t(data_out_len);
  if (ok) {
    memcpy(hdr, content, kTagHeaderLen);
    // The extra byte ends the string even when all 32 header bytes are non-NUL.
    hdr[kTagHeaderLen] = '\0';
    len = strlen(hdr);
    // The text, then nothing but NUL bytes.
    for (size_t i = len; i < kTagHeaderLen; ++i)
      ok = ok && hdr[i] == '\0';
    // For type "t", "== t: x ==" has len 10 and typelen 1, so the tag is the 10 - 8 - 1 = 1
    // character at offset 6. The len test refuses "== t: ==", where one space would serve both ":
    // " and " ==" and the tag length would wrap below zero. The typelen test keeps the comparison
    // after the type inside hdr.
    ok = ok && !strcmpstart(hdr, "== ") && !strcmpend(hdr, " ==") &&
         typelen + 3 <= kTagHeaderLen - 1 && len >= typelen + 8 &&
         !strncmp(hdr + 3, typestring, typelen) && !strcmpstart(hdr + 3 + typelen, ": ");
  }
  if (!ok) {
    // The contents may be a secret key, so they are wiped before the memory goes back to the
    // allocator.
    memwipe(content, 0, size);
    zub_free(content);
    // Set last, because the calls before it may change errno.
    errno = EINVAL;
    return -1;
  }
  *tag_out = zub_strndup(hdr + 5 + typelen, len - 8 - typelen);
  const size_t body = size - kTagHeaderLen;
  // A file with only a header is valid and returns 0; data_out is then not touched.
  if (body)
    memcpy(data_out, content + kTagHeaderLen, body);
  memwipe(content, 0, size);
  zub_free(content);
  memwipe(hdr, 0, sizeof(hdr));
  return ssize_t(body);
}

int digest_to_base64(char *d64, const char *digest)
{
  to_base64_nopad(d64, BASE64_DIGEST_LEN + 1, digest, DIGEST_LEN);
  return 0;
}

int digest_from_base64(char *digest, const char *d64)
{
  return from_base64_exact(digest, DIGEST_LEN, d64);
}

int digest256_to_base64(char *d64, const char *digest)
{
  to_base64_nopad(d64, BASE64_DIGEST256_LEN + 1, digest, DIGEST256_LEN);
  return 0;
}

int digest256_from_base64(char *digest, const char *d64)
{
  return from_base64_exact(digest, DIGEST256_LEN, d64);
}

int curve25519_public_to_base64(char *output, const curve25519_public_key_t *pkey)
{
  int n = base64_encode(output, CURVE25519_BASE64_PADDED_LEN + 1, pkey->public_key,
                        CURVE25519_PUBKEY_LEN, 0);
  // 32 bytes always make 44 padded characters, so another count means the length constants
  // disagree.
  zub_require(n == CURVE25519_BASE64_PADDED_LEN);
  return 0;
}

// The length alone picks the form: 43 characters go to the digest decoder, 44 are read as padded
// text, and any other length fails. The padded path writes pkey only after a full 32 bytes have
// been decoded.
int curve25519_public_from_base64(curve25519_public_key_t *pkey, const char *input)
{
  const size_t len = strlen(input);
  if (len == CURVE25519_BASE64_PADDED_LEN - 1) {
    return digest256_from_base64(reinterpret_cast<char *>(pkey->public_key), input);
  } else if (len == CURVE25519_BASE64_PADDED_LEN) {
    // Usually the strict text and its one "=", read without the general
    // decoder; what that refuses gets the general decoder's judgement.
    uint8_t key[CURVE25519_PUBKEY_LEN];
    if (input[len - 1] == '=' &&
        base64_decode_exact_nopad(key, sizeof(key), input, len - 1) == CURVE25519_PUBKEY_LEN) {
      memcpy(pkey->public_key, key, sizeof(key));
      return 0;
    }
    // Larger than a key on purpose: 44 characters without padding stand for 33 bytes, and the
    // count check below then refuses them.
    char buf[128];
    int n = base64_decode(buf, sizeof(buf), input, len);
    if (n != CURVE25519_PUBKEY_LEN) {
      memwipe(buf, 0, sizeof(buf));
      return -1;
    }
    memcpy(pkey->public_key, buf, CURVE25519_PUBKEY_LEN);
    memwipe(buf, 0, sizeof(buf));
    return 0;
  }
  return -1;
}

int ed25519_public_to_base64(char *output, const ed25519_public_key_t *pkey)
{
  return digest256_to_base64(output, reinterpret_cast<const char *>(pkey->pubkey));
}

int ed25519_public_from_base64(ed25519_public_key_t *pkey, const char *input)
{
  return digest256_from_base64(reinterpret_cast<char *>(pkey->pubkey), input);
}

int ed25519_signature_to_base64(char *output, const ed25519_signature_t *sig)
{
  char buf[base64_max_text];
  int n = base64_encode_nopad(buf, sizeof(buf), sig->sig, ED25519_SIG_LEN);
  // Checked before the copy, which takes a fixed 87 bytes, NUL included.
  zub_require(n == ED25519_SIG_BASE64_LEN);
  memcpy(output, buf, ED25519_SIG_BASE64_LEN + 1);
  return 0;
}

int ed25519_signature_from_base64(ed25519_signature_t *sig, const char *input)
{
  if (strlen(input) != ED25519_SIG_BASE64_LEN)
    return -1;
  // 86 characters plus "==" make 88, a whole number of 4-character groups; the third extra byte is
  // the NUL.
  char buf[ED25519_SIG_BASE64_LEN + 3];
  memcpy(buf, input, ED25519_SIG_BASE64_LEN);
  memcpy(buf + ED25519_SIG_BASE64_LEN, "==", 3);
  // Decoding into a local leaves sig unchanged when the input is bad.
  uint8_t decoded[ED25519_SIG_LEN];
  if (base64_decode(decoded, sizeof(decoded), buf, ED25519_SIG_BASE64_LEN + 2) != ED25519_SIG_LEN)
    return -1;
  memcpy(sig->sig, decoded, ED25519_SIG_LEN);
  return 0;
}

const char *ed25519_fmt(const ed25519_public_key_t *pkey)
{
  // Two calls within one log statement share this buffer, so both would print whichever text was
  // written last.
  static char formatted[ED25519_BASE64_LEN + 1];
  if (!pkey)
    return "<null>";
  if (zub_mem_is_zero(pkey->pubkey, ED25519_PUBKEY_LEN))
    memcpy(formatted, "<unset>", sizeof("<unset>"));
  else
    ed25519_public_to_base64(formatted, pkey);
  return formatted;
}
