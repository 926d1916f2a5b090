#pragma once
// Owners for the library objects the TLS layer holds, so every exit path
// releases them.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace zub_ossl {

template <auto fn>
struct deleter {
  template <class T>
  void operator()(T *p) const
  {
    fn(p);
  }
};

using x509_ptr = std::unique_ptr<X509, deleter<X509_free>>;
using x509_name_ptr = std::unique_ptr<X509_NAME, deleter<X509_NAME_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using bio_ptr = std::unique_ptr<BIO, deleter<BIO_free>>;
using bn_ptr = std::unique_ptr<BIGNUM, deleter<BN_clear_free>>;
using asn1_int_ptr = std::unique_ptr<ASN1_INTEGER, deleter<ASN1_INTEGER_free>>;
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, deleter<SSL_CTX_free>>;

}  // namespace zub_ossl
