#pragma once
// The physical limit of a relay cell's crypto, for benchmarks to stand
// beside: the library's AES-128-CTR for each of three layers and a SHA-1
// running digest with its first 4 bytes taken, nothing else.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#include "core/or/cell.h"

namespace zub_bench {

struct RawCellCrypto {
  static constexpr int kLayers = 3;
  EVP_CIPHER_CTX *aes[kLayers];
  SHA_CTX sha;
  RawCellCrypto()
  {
    for (auto &c : aes) {
      unsigned char key[16], iv[16] = {0};
      RAND_bytes(key, sizeof(key));
      c = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex2(c, EVP_aes_128_ctr(), key, iv, nullptr);
    }
    SHA1_Init(&sha);
  }
  ~RawCellCrypto()
  {
    for (auto &c : aes)
      EVP_CIPHER_CTX_free(c);
  }
  RawCellCrypto(const RawCellCrypto &) = delete;
  RawCellCrypto &operator=(const RawCellCrypto &) = delete;
  void crypt(int layer, uint8_t *p)
  {
    int outl;
    EVP_EncryptUpdate(aes[layer], p, &outl, p, CELL_PAYLOAD_SIZE);
  }
  void digest(uint8_t *p, uint8_t out4[4])
  {
    SHA1_Update(&sha, p, CELL_PAYLOAD_SIZE);
    SHA_CTX tmp = sha;
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA1_Final(d, &tmp);
    memcpy(out4, d, 4);
  }
};

}  // namespace zub_bench
