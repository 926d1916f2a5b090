#include "ext/quendle/quendle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QuendleRuntime, ByteOrder)
{
  uint64_t be = quendle_htonll(0x0102030405060708ull);
  uint8_t mem[8];
  memcpy(mem, &be, 8);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(mem[i], i + 1);
  EXPECT_EQ(quendle_ntohll(be), 0x0102030405060708ull);

  uint8_t buf[4];
  quendle::store_be<uint32_t>(buf, 0x5A554242);
  EXPECT_EQ(memcmp(buf, "ZUBB", 4), 0);
  EXPECT_EQ(quendle::load_be<uint16_t>(buf + 1), 0x5542);
  // One-byte fields go through the same loads as the wider ones.
  store_be<uint8_t>(buf, 0x7f);
  EXPECT_EQ(load_be<uint8_t>(buf), 0x7f);
}

TEST(QuendleRuntime, ExpandGrowth)
{
  struct {
    size_t from, more, to;
  } cases[] = {{0, 1, 8}, {8, 1, 16}, {0, 20, 20}, {20, 1, 40}, {16, 100, 116}, {3, 0, 8}};
  for (const auto &tc : cases) {
    size_t allocated = tc.from;
    void *p = quendle_dynarray_expand(&allocated, nullptr, tc.more, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(allocated, tc.to) << tc.from << " + " << tc.more;
    zub_free_(p);
  }
}

TEST(QuendleRuntime, ExpandRefusesSizesThatWrap)
{
  struct {
    size_t from, more, eltsize;
  } cases[] = {
      {8, SIZE_MAX, 1},                     // the sum wraps
      {SIZE_MAX / 2 + 1, 1, 1},             // doubling wraps; the rest is too big
      {4, size_t(1) << 62, 8},              // the byte count wraps
      {0, SIZE_T_CEILING, 1},               // beyond what the allocator accepts
  };
  for (const auto &tc : cases) {
    size_t allocated = tc.from;
    EXPECT_EQ(quendle_dynarray_expand(&allocated, nullptr, tc.more, tc.eltsize), nullptr);
    EXPECT_EQ(allocated, tc.from);
  }
}

int freed_count;
void count_free(void *p)
{
  ++freed_count;
  zub_free_(p);
}

TEST(QuendleRuntime, SetlenZeroFillsAndFreesWhatItCuts)
{
  uint8_t err = 0;
  quendle_dynarray_t<uint16_t> ints = {};
  EXPECT_EQ(quendle_dynarray_setlen(&ints.allocated_, &ints.n_, ints.elts_, 0, 2, nullptr, &err),
            nullptr);
  EXPECT_EQ(err, 0);

  ints.elts_ = static_cast<uint16_t *>(
      quendle_dynarray_setlen(&ints.allocated_, &ints.n_, ints.elts_, 3, 2, nullptr, &err));
  ASSERT_NE(ints.elts_, nullptr);
  EXPECT_EQ(ints.n_, 3u);
  EXPECT_EQ(ints.allocated_, 8u);
  ints.elts_[2] = 7;
  ints.elts_ = static_cast<uint16_t *>(
      quendle_dynarray_setlen(&ints.allocated_, &ints.n_, ints.elts_, 1, 2, nullptr, &err));
  ints.elts_ = static_cast<uint16_t *>(
      quendle_dynarray_setlen(&ints.allocated_, &ints.n_, ints.elts_, 3, 2, nullptr, &err));
  EXPECT_EQ(ints.elts_[2], 0);  // regrown elements are zero again
  quendle::release(ints);
  EXPECT_EQ(ints.elts_, nullptr);
  EXPECT_EQ(ints.allocated_, 0u);

  quendle_dynarray_t<void *> ptrs = {};
  ptrs.elts_ = static_cast<void **>(quendle_dynarray_setlen(
      &ptrs.allocated_, &ptrs.n_, ptrs.elts_, 3, sizeof(void *), count_free, &err));
  for (size_t i = 0; i < 3; ++i)
    ptrs.elts_[i] = zub_malloc_(4);
  freed_count = 0;
  ptrs.elts_ = static_cast<void **>(quendle_dynarray_setlen(
      &ptrs.allocated_, &ptrs.n_, ptrs.elts_, 1, sizeof(void *), count_free, &err));
  EXPECT_EQ(freed_count, 2);
  EXPECT_EQ(ptrs.n_, 1u);
  ptrs.elts_ = static_cast<void **>(quendle_dynarray_setlen(
      &ptrs.allocated_, &ptrs.n_, ptrs.elts_, 2, sizeof(void *), count_free, &err));
  EXPECT_EQ(ptrs.elts_[1], nullptr);
  ptrs.elts_ = static_cast<void **>(quendle_dynarray_setlen(
      &ptrs.allocated_, &ptrs.n_, ptrs.elts_, 0, sizeof(void *), count_free, &err));
  EXPECT_EQ(freed_count, 3);
  zub_free_(ptrs.elts_);
  EXPECT_EQ(err, 0);

  size_t allocated = 8, n = 8;
  EXPECT_EQ(quendle_dynarray_setlen(&allocated, &n, nullptr, SIZE_MAX, 1, nullptr, &err), nullptr);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(n, 8u);
}

TEST(QuendleRuntime, CountedStrings)
{
  uint8_t err = 0;
  quendle_string_t s = {};
  EXPECT_STREQ(quendle_string_getstr(&s), "");
  EXPECT_EQ(s.allocated_, 8u);

  EXPECT_EQ(quendle_string_setstr0(&s, "a\0bcdefghij", 11, &err), 0);
  EXPECT_EQ(s.n_, 11u);
  EXPECT_GT(s.allocated_, 11u);
  EXPECT_EQ(memcmp(s.elts_, "a\0bcdefghij", 12), 0);

  EXPECT_EQ(quendle_string_setlen(&s, 3, &err), 0);
  EXPECT_EQ(memcmp(quendle_string_getstr(&s), "a\0b", 4), 0);
  EXPECT_EQ(quendle_string_setlen(&s, 5, &err), 0);
  EXPECT_EQ(memcmp(s.elts_, "a\0b\0\0", 6), 0);
  EXPECT_EQ(err, 0);

  EXPECT_EQ(quendle_string_setstr0(&s, "x", SIZE_MAX, &err), -1);
  EXPECT_EQ(err, 1);
  err = 0;
  EXPECT_EQ(quendle_string_setlen(&s, SIZE_MAX, &err), -1);
  EXPECT_EQ(err, 1);
  EXPECT_EQ(s.n_, 5u);
  quendle::release(s);

  // A full string grows by one to take its NUL.
  quendle_string_t full = {};
  full.elts_ = static_cast<char *>(quendle_dynarray_expand(&full.allocated_, nullptr, 8, 1));
  memcpy(full.elts_, "abcdefgh", 8);
  full.n_ = 8;
  EXPECT_STREQ(quendle_string_getstr(&full), "abcdefgh");
  EXPECT_EQ(full.allocated_, 16u);
  quendle::release(full);

  // Setting a full string from its own storage: the copy must come from
  // where the text is after the storage grew, not from the released block.
  const std::string text(40, 'q');
  quendle_string_t own = {};
  own.elts_ = static_cast<char *>(quendle_dynarray_expand(&own.allocated_, nullptr, 40, 1));
  memcpy(own.elts_, text.data(), 40);
  own.n_ = 40;
  EXPECT_EQ(quendle_string_setstr0(&own, own.elts_, own.n_, &err), 0);
  EXPECT_EQ(std::string(own.elts_, own.n_), text);
  EXPECT_EQ(own.elts_[40], '\0');
  quendle::release(own);
}

// A record with the field kinds that the link and certificate records do
// not use: a u32 magic, a u64, a counted string, a NUL-terminated string, a
// union chosen by a tag with no default case, and an array that stops four
// bytes before the end of the input.
typedef struct sample_st {
  uint32_t magic;
  uint64_t stamp;
  uint8_t name_len;
  quendle_string_t name;
  char *user;
  uint8_t kind;
  uint16_t un_port;
  uint8_t un_id[4];
  quendle_dynarray_t<uint8_t> data;
  uint8_t mac[4];
  uint8_t quendle_error_code_;
} sample_t;

sample_t *sample_new(void)
{
  auto *obj = quendle::make<sample_t>();
  obj->magic = 0x5A554242;
  return obj;
}

void sample_free_(sample_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->name);
  quendle::release(obj->user);
  quendle::release(obj->data);
  quendle::destroy(obj);
}

constexpr quendle::record_def sample_def{sample_new, sample_free_, [](auto &v, auto *r) {
                                           v.num_in(r->magic, quendle::one_of<0x5A554242u>{});
                                           v.num(r->stamp);
                                           v.counted(r->name_len, r->name,
                                                     "Length mismatch for name");
                                           v.cstring(r->user, "Missing user");
                                           v.num(r->kind);
                                           switch (r->kind) {
                                           case 1:
                                             v.num(r->un_port);
                                             break;
                                           case 2:
                                             v.fixed(r->un_id);
                                             break;
                                           default:
                                             v.bad_tag();
                                           }
                                           v.rest_before(r->data, 4);
                                           v.fixed(r->mac);
                                         }};

std::vector<uint8_t> sample_wire()
{
  const uint8_t wire[] = {0x5a, 0x55, 0x42, 0x42, 0, 0, 0, 0, 0, 0, 1, 2, 3, 'a', 'b', 'c',
                          'u', 's', 'r', 0, 1, 0x1f, 0x90, 0xd1, 0xd2, 9, 8, 7, 6};
  return std::vector<uint8_t>(wire, wire + sizeof(wire));
}

TEST(QuendleRuntime, SampleRecordRoundTrip)
{
  auto wire = sample_wire();
  sample_t *s = nullptr;
  ASSERT_EQ(quendle::parse(sample_def, &s, wire.data(), wire.size()), ssize_t(wire.size()));
  EXPECT_EQ(s->stamp, 0x102u);
  EXPECT_STREQ(quendle_string_getstr(&s->name), "abc");
  EXPECT_STREQ(s->user, "usr");
  EXPECT_EQ(s->un_port, 8080);
  EXPECT_EQ(s->data.n_, 2u);
  EXPECT_EQ(s->mac[3], 6);
  EXPECT_EQ(quendle::check(sample_def, const_cast<const sample_t *>(s)), nullptr);
  EXPECT_EQ(quendle::encoded_len(sample_def, const_cast<const sample_t *>(s)),
            ssize_t(wire.size()));
  std::vector<uint8_t> out(wire.size());
  EXPECT_EQ(quendle::encode(sample_def, out.data(), out.size(), const_cast<const sample_t *>(s)),
            ssize_t(wire.size()));
  EXPECT_EQ(out, wire);

  s->kind = 2;
  EXPECT_EQ(quendle::encoded_len(sample_def, const_cast<const sample_t *>(s)),
            ssize_t(wire.size() + 2));
  s->kind = 3;
  EXPECT_STREQ(quendle::check(sample_def, const_cast<const sample_t *>(s)), "Bad tag for union");
  s->kind = 1;
  s->name_len = 4;
  EXPECT_STREQ(quendle::check(sample_def, const_cast<const sample_t *>(s)),
               "Length mismatch for name");
  s->name_len = 3;
  EXPECT_EQ(quendle::setstr0(s, s->name, "wxyz", 4, UINT8_MAX), 0);
  EXPECT_STREQ(quendle_string_getstr(&s->name), "wxyz");
  EXPECT_EQ(quendle::setlen(s, s->name, 2, UINT8_MAX), 0);
  EXPECT_EQ(memcmp(s->name.elts_, "wx", 3), 0);
  EXPECT_EQ(quendle::setlen(s, s->name, 256, UINT8_MAX), -1);
  EXPECT_STREQ(quendle::check(sample_def, const_cast<const sample_t *>(s)),
               "A set function failed on this object");
  quendle::clear_errors(s);
  EXPECT_EQ(quendle::setstr0(s, s->name, "abc", 3, UINT8_MAX), 0);
  quendle::release(s->user);
  EXPECT_STREQ(quendle::check(sample_def, const_cast<const sample_t *>(s)), "Missing user");
  sample_free_(s);
}

TEST(QuendleRuntime, SampleRecordBadInput)
{
  auto wire = sample_wire();
  struct {
    const char *what;
    size_t at;       // byte to change, or SIZE_MAX
    uint8_t value;
    size_t len;      // input length
    ssize_t expected;
  } cases[] = {
      {"wrong magic with the rest missing", 0, 0x5b, 4, -1},
      {"magic cut short", SIZE_MAX, 0, 3, -2},
      {"no NUL after the user", SIZE_MAX, 0, 19, -2},
      {"kind without a case", 20, 3, SIZE_MAX, -1},
      {"fewer than four bytes for the mac", SIZE_MAX, 0, 24, -2},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<uint8_t> in = wire;
    if (tc.at != SIZE_MAX)
      in[tc.at] = tc.value;
    if (tc.len != SIZE_MAX)
      in.resize(tc.len);
    sample_t *s = reinterpret_cast<sample_t *>(&in);
    EXPECT_EQ(quendle::parse(sample_def, &s, in.data(), in.size()), tc.expected);
    EXPECT_EQ(s, nullptr);
  }
  // An input that only just holds the mac leaves the data empty.
  std::vector<uint8_t> in(wire.begin(), wire.begin() + 27);
  sample_t *s = nullptr;
  ASSERT_EQ(quendle::parse(sample_def, &s, in.data(), in.size()), 27);
  EXPECT_EQ(s->data.n_, 0u);
  EXPECT_EQ(s->mac[0], 0xd1);
  sample_free_(s);
}

TEST(QuendleRuntime, AccessorLimitsAndIndexes)
{
  struct holder {
    quendle_dynarray_t<uint8_t> a;
    uint8_t fixed[4];
    uint8_t quendle_error_code_;
  } h = {};
  for (int i = 0; i < 255; ++i)
    ASSERT_EQ(quendle::add(&h, h.a, uint8_t(i), UINT8_MAX), 0);
  EXPECT_EQ(h.a.allocated_, 256u);
  EXPECT_EQ(quendle::add(&h, h.a, 1, UINT8_MAX), -1);
  EXPECT_EQ(h.quendle_error_code_, 1);
  EXPECT_EQ(h.a.n_, 255u);
  EXPECT_EQ(quendle::clear_errors(&h), 1);
  EXPECT_EQ(quendle::setlen(&h, h.a, 256, UINT8_MAX), -1);
  EXPECT_EQ(quendle::clear_errors(&h), 1);
  EXPECT_EQ(quendle::setlen(&h, h.a, 2, UINT8_MAX), 0);
  EXPECT_EQ(quendle::at(h.a, 1), 1);
  EXPECT_DEATH(quendle::at(h.a, 2), "idx < a.n_");
  EXPECT_DEATH(quendle::at(h.fixed, 4), "idx < N");
  quendle::release(h.a);
  EXPECT_EQ(quendle::setlen(&h, h.a, 0, UINT8_MAX), 0);
  EXPECT_EQ(h.a.elts_, nullptr);
}

}  // namespace
