/*
 * Builds and parses two handshake cells through tables of their parse, encode, length and free
 * functions, which the shared codec helpers take as an argument. In the first cell a 20-byte
 * cookie is followed by handshake bytes that run to the end of the input. The second takes 64
 * bytes and leaves what follows unread.
 */
#include "quendle/hs/cell_rendezvous.h"

#include <gtest/gtest.h>

#include "quendle/codec_properties.h"

namespace {

const codec<qdl_cell_rendezvous1_t> rend1_codec{
    qdl_cell_rendezvous1_parse, qdl_cell_rendezvous1_encode, qdl_cell_rendezvous1_encoded_len,
    qdl_cell_rendezvous1_free_};
const codec<qdl_cell_rendezvous2_t> rend2_codec{
    qdl_cell_rendezvous2_parse, qdl_cell_rendezvous2_encode, qdl_cell_rendezvous2_encoded_len,
    qdl_cell_rendezvous2_free_};

TEST(Rendezvous1, CookieAndHandshake)
{
  const bytes cookie = filled(20, 0x70), handshake = filled(64, 0x01);
  qdl_cell_rendezvous1_t *r = qdl_cell_rendezvous1_new();
  memcpy(qdl_cell_rendezvous1_getarray_rendezvous_cookie(r), cookie.data(), 20);
  ASSERT_EQ(qdl_cell_rendezvous1_setlen_handshake_info(r, 64), 0);
  memcpy(qdl_cell_rendezvous1_getarray_handshake_info(r), handshake.data(), 64);
  // -2 for every buffer below 84 bytes, 83 included.
  expect_encodes_to(rend1_codec, const_cast<const qdl_cell_rendezvous1_t *>(r),
                    cat({cookie, handshake}));
  qdl_cell_rendezvous1_free(r);

  // The cookie alone is a valid cell: 20 bytes give a handshake length of 0, 21 give 1, 84 give 64
  // and 300 give 280.
  for (size_t n : {20, 21, 84, 300}) {
    const bytes wire = filled(n, 3);
    qdl_cell_rendezvous1_t *p = nullptr;
    ASSERT_EQ(parse_copy(rend1_codec, &p, wire, n), ssize_t(n));
    EXPECT_EQ(qdl_cell_rendezvous1_getlen_handshake_info(p), n - 20);
    bytes out;
    EXPECT_EQ(encode_into(rend1_codec, const_cast<const qdl_cell_rendezvous1_t *>(p), n, &out),
              ssize_t(n));
    EXPECT_EQ(out, wire);
    qdl_cell_rendezvous1_free(p);
  }
  expect_parse_fails(rend1_codec, filled(19, 0), -2);
}

TEST(Rendezvous2, SixtyFourBytesOfALongerPayload)
{
  const bytes payload = cat({filled(64, 0x11), bytes(498 - 64, 0)});
  qdl_cell_rendezvous2_t *p = nullptr;
  // The 434 zero bytes behind the handshake are not part of the cell, so the result is 64 and not
  // 498.
  ASSERT_EQ(parse_copy(rend2_codec, &p, payload, payload.size()), 64);
  EXPECT_EQ(qdl_cell_rendezvous2_getlen_handshake_info(p), 64u);
  // filled counts up from its start value: 0x11 + 63 = 0x50.
  EXPECT_EQ(qdl_cell_rendezvous2_getconstarray_handshake_info(p)[63], 0x50);
  qdl_cell_rendezvous2_free(p);
  expect_wire_form(rend2_codec, filled(64, 0x11));
  expect_parse_fails(rend2_codec, filled(63, 0), -2);
}

}  // namespace
