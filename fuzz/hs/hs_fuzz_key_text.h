#pragma once
// Shared by the targets of the key files: a file text holds no NUL byte,
// and a key the parser accepted must be spelled by the text's key field.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/encoding/binascii.h"

// The input as text; false when it holds a NUL byte (no file line can).
inline bool hs_fuzz_file_text(const uint8_t *data, size_t size, std::string *text)
{
  text->assign(reinterpret_cast<const char *>(data), size);
  return text->find('\0') == std::string::npos;
}

// The 32-byte key's first 51 base32 letters appear in the text, in either
// case (the last letter carries bits the key does not use).
inline bool hs_fuzz_key_in_text(const std::string &text, const uint8_t *key)
{
  char encoded[64];
  base32_encode(encoded, sizeof(encoded), key, 32);
  encoded[51] = '\0';
  std::string lower = text;
  for (char &c : lower)
    c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower.find(encoded) != std::string::npos;
}
