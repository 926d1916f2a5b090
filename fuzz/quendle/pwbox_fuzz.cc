// Key boxes, as read from key files on disk.
#include "quendle/pwbox.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, pwbox_encoded_parse, pwbox_encoded_encode, pwbox_encoded_encoded_len,
             pwbox_encoded_free_);
  return 0;
}
