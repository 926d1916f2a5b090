// Onion-service cell bodies as received from a circuit, and the decrypted
// INTRODUCE section; each input goes through every parser.
#include "quendle/hs/cell_common.h"
#include "quendle/hs/cell_establish_intro.h"
#include "quendle/hs/cell_introduce1.h"
#include "quendle/hs/cell_rendezvous.h"
#include "round_trip.h"

// Hands the same unchanged bytes to eight parsers in turn, each through round_trip, which parses,
// re-encodes and frees a record of its own. No state passes between the calls, so their order is
// free and a body one parser refuses still reaches the next. Bytes left over after a record are
// not an error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, qdl_cell_extension_parse, qdl_cell_extension_encode,
             qdl_cell_extension_encoded_len, qdl_cell_extension_free_);
  round_trip(data, size, qdl_cell_establish_intro_parse, qdl_cell_establish_intro_encode,
             qdl_cell_establish_intro_encoded_len, qdl_cell_establish_intro_free_);
  round_trip(data, size, qdl_cell_intro_established_parse, qdl_cell_intro_established_encode,
             qdl_cell_intro_established_encoded_len, qdl_cell_intro_established_free_);
  round_trip(data, size, qdl_cell_introduce1_parse, qdl_cell_introduce1_encode,
             qdl_cell_introduce1_encoded_len, qdl_cell_introduce1_free_);
  round_trip(data, size, qdl_cell_introduce_ack_parse, qdl_cell_introduce_ack_encode,
             qdl_cell_introduce_ack_encoded_len, qdl_cell_introduce_ack_free_);
  // The input goes in directly as plaintext, with no key or decryption step, so mutations reach
  // this parser without first having to form a valid INTRODUCE1 body.
  round_trip(data, size, qdl_cell_introduce_encrypted_parse, qdl_cell_introduce_encrypted_encode,
             qdl_cell_introduce_encrypted_encoded_len, qdl_cell_introduce_encrypted_free_);
  round_trip(data, size, qdl_cell_rendezvous1_parse, qdl_cell_rendezvous1_encode,
             qdl_cell_rendezvous1_encoded_len, qdl_cell_rendezvous1_free_);
  round_trip(data, size, qdl_cell_rendezvous2_parse, qdl_cell_rendezvous2_encode,
             qdl_cell_rendezvous2_encoded_len, qdl_cell_rendezvous2_free_);
  return 0;
}
