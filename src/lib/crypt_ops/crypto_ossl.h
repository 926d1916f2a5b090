#pragma once
// Owners for crypto-library objects, so every exit path releases them.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

template <class T, void (*Free)(T *)>
struct ossl_deleter {
  void operator()(T *p) const { Free(p); }
};

using ossl_pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_deleter<EVP_PKEY, EVP_PKEY_free>>;
using ossl_pkey_ctx_ptr =
    std::unique_ptr<EVP_PKEY_CTX, ossl_deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ossl_bn_ptr = std::unique_ptr<BIGNUM, ossl_deleter<BIGNUM, BN_free>>;
// For big numbers that held secrets.
using ossl_bn_clear_ptr = std::unique_ptr<BIGNUM, ossl_deleter<BIGNUM, BN_clear_free>>;
