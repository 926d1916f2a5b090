// Circuit-extension bodies and link specifiers, as received in relay cells
// and onion-service cells; each input goes through every parser.
#include "quendle/ed25519_cert.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, extend2_cell_body_parse, extend2_cell_body_encode,
             extend2_cell_body_encoded_len, extend2_cell_body_free_);
  round_trip(data, size, extend1_cell_body_parse, extend1_cell_body_encode,
             extend1_cell_body_encoded_len, extend1_cell_body_free_);
  round_trip(data, size, create2_cell_body_parse, create2_cell_body_encode,
             create2_cell_body_encoded_len, create2_cell_body_free_);
  round_trip(data, size, link_specifier_parse, link_specifier_encode,
             link_specifier_encoded_len, link_specifier_free_);
  round_trip(data, size, link_specifier_list_parse, link_specifier_list_encode,
             link_specifier_list_encoded_len, link_specifier_list_free_);
  return 0;
}
