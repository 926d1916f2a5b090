// Ed25519 certificates and their extensions, as found in CERTS cells and
// descriptors; each input goes through both parsers.
#include "quendle/ed25519_cert.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, ed25519_cert_parse, ed25519_cert_encode, ed25519_cert_encoded_len,
             ed25519_cert_free_);
  round_trip(data, size, ed25519_cert_extension_parse, ed25519_cert_extension_encode,
             ed25519_cert_extension_encoded_len, ed25519_cert_extension_free_);
  return 0;
}
