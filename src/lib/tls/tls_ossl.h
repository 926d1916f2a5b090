#pragma once
// Owners for the certificate and TLS library objects, beside the key owners
// of the crypto layer, so every exit path releases them.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "lib/crypt_ops/crypto_ossl.h"

using ossl_x509_ptr = std::unique_ptr<X509, ossl_deleter<X509, X509_free>>;
using ossl_x509_name_ptr = std::unique_ptr<X509_NAME, ossl_deleter<X509_NAME, X509_NAME_free>>;
using ossl_bio_ptr = std::unique_ptr<BIO, ossl_deleter<BIO, BIO_free_all>>;
using ossl_asn1_int_ptr =
    std::unique_ptr<ASN1_INTEGER, ossl_deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ossl_ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ossl_deleter<SSL_CTX, SSL_CTX_free>>;
