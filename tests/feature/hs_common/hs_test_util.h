#pragma once
// What the onion-service tests compute on their own: SHA3-256 from
// OpenSSL over byte layouts written out here, and base32 from a table of
// its own, so that no test leans on the code it checks.

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

namespace hstest {

inline std::string sha3(const std::string &in)
{
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha3_256(), nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

// INT_8: eight bytes, most significant first.
inline std::string be8(uint64_t v)
{
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i)
    s[i] = char(v >> (56 - 8 * i));
  return s;
}

// RFC 4648 base32, lower case, no padding.
inline std::string base32(const std::string &in)
{
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0)
    out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

inline std::string bytes_of(const uint8_t *p, size_t n)
{
  return std::string(reinterpret_cast<const char *>(p), n);
}

inline std::string random_bytes(std::mt19937_64 &rng, size_t n)
{
  std::string s(n, '\0');
  for (auto &c : s)
    c = char(rng());
  return s;
}

// The relay ring position as the layout gives it.
inline std::string node_index(const std::string &pk, const std::string &srv, uint64_t period,
                              uint64_t length)
{
  return sha3("node-idx" + pk + srv + be8(period) + be8(length));
}

inline std::string service_index(const std::string &blinded, uint64_t replica, uint64_t period,
                                 uint64_t length)
{
  return sha3("store-at-idx" + blinded + be8(replica) + be8(length) + be8(period));
}

inline std::string disaster_srv(uint64_t period, uint64_t length)
{
  return sha3("shared-random-disaster" + be8(length) + be8(period));
}

}  // namespace hstest
