// Link-handshake bodies as received from a peer; each input goes through
// every parser, AUTHENTICATE under both layouts.
#include "quendle/link_handshake.h"
#include "round_trip.h"

// Runs each record type through round_trip on the same bytes, independently of the others. Only
// the auth1 functions need a context besides the bytes, so lambdas supply it and keep the
// signatures round_trip calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, certs_cell_parse, certs_cell_encode, certs_cell_encoded_len,
             certs_cell_free_);
  round_trip(data, size, certs_cell_cert_parse, certs_cell_cert_encode,
             certs_cell_cert_encoded_len, certs_cell_cert_free_);
  round_trip(data, size, auth_challenge_cell_parse, auth_challenge_cell_encode,
             auth_challenge_cell_encoded_len, auth_challenge_cell_free_);
  round_trip(data, size, rsa_ed_crosscert_parse, rsa_ed_crosscert_encode,
             rsa_ed_crosscert_encoded_len, rsa_ed_crosscert_free_);
  for (uint8_t is_ed : {0, 1}) {
    // Built anew for each pass and captured by reference, so parse, encode and length all see one
    // layout; otherwise the re-encoded bytes could not be held to the parsed ones.
    auth_ctx_t ctx = {is_ed, 0};
    round_trip(
        data, size,
        [&](auth1_t **out, const uint8_t *in, size_t len) {
          return auth1_parse(out, in, len, &ctx);
        },
        [&](uint8_t *out, size_t avail, const auth1_t *obj) {
          return auth1_encode(out, avail, obj, &ctx);
        },
        [&](const auth1_t *obj) { return auth1_encoded_len(obj, &ctx); }, auth1_free_);
  }
  return 0;
}
