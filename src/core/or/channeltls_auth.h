#pragma once
// Link authentication: the certificate types of a CERTS cell, the
// authentication methods of AUTH_CHALLENGE and AUTHENTICATE, and which
// methods this node speaks.

// Certificate types in a CERTS cell.
#define OR_CERT_TYPE_TLS_LINK 1
#define OR_CERT_TYPE_ID_1024 2
#define OR_CERT_TYPE_AUTH_1024 3
#define CERTTYPE_ED_ID_SIGN 4
#define CERTTYPE_ED_SIGN_LINK 5
#define CERTTYPE_ED_SIGN_AUTH 6
#define CERTTYPE_RSA1024_ID_EDID 7

// Authentication methods.
#define AUTHTYPE_RSA_SHA256_TLSSECRET 1
#define AUTHTYPE_RSA_SHA256_RFC5705 2
#define AUTHTYPE_ED25519_SHA256_RFC5705 3

// The AUTHENTICATE body up to and including RAND, without the Ed25519
// identity fields (method 3 adds 64 bytes); the method and length before it.
#define V3_AUTH_FIXED_PART_LEN (8 + (32 * 6))
#define V3_AUTH_BODY_LEN (V3_AUTH_FIXED_PART_LEN + 8 + 16)
#define ED25519_AUTH_BODY_LEN (V3_AUTH_BODY_LEN + 2 * 32)
#define AUTH_CELL_HEADER_LEN 4

// Methods 1 and 3; method 2 is never offered or accepted.
constexpr int authchallenge_type_is_supported(int challenge_type)
{
  return challenge_type == AUTHTYPE_RSA_SHA256_TLSSECRET ||
         challenge_type == AUTHTYPE_ED25519_SHA256_RFC5705;
}
// Whether method a is to be preferred to b.
constexpr int authchallenge_type_is_better(int challenge_type_a, int challenge_type_b)
{
  return authchallenge_type_is_supported(challenge_type_a) &&
         (!authchallenge_type_is_supported(challenge_type_b) ||
          challenge_type_a > challenge_type_b);
}
