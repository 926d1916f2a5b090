/*
 * Exercises the compression layer through its one-shot calls, its step-by-step states and its path
 * into a buffer, with zlib itself as the outside reference. Most round trips go through
 * one_shot(), which also checks the output pointer and length on success and on failure. The
 * fixture records both allocation totals before a test and compares them afterwards, so a state or
 * buffer left unfreed fails the test that made it. Tests that provoke warnings hold a LogCapture,
 * and several search the captured text to tell one cause of failure from another.
 */
#include "lib/compress/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/compress/compress_internal.h"
#include "lib/log/log.h"

namespace {

// Collects what the daemon logs while it is alive.
class LogCapture {
public:
  // Googletest permits one stderr capture at a time, so two LogCapture objects must not be alive
  // together. That is why many tests open a block around each one.
  LogCapture() { testing::internal::CaptureStderr(); }
  // Ends a capture that nobody took. Without this, a test that left early through an ASSERT, or
  // never read its log, would leave stderr redirected and the next capture would abort.
  ~LogCapture()
  {
    if (!taken_)
      (void)take();
  }
  // Ends the capture as well as returning the text, so call it at most once per object; whatever
  // is logged afterwards goes to the real stderr.
  std::string take()
  {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

private:
  bool taken_ = false;
};

// Every test must release every state and buffer it made.
class Compress : public testing::Test {
protected:
  void SetUp() override
  {
    // Totals are kept as baselines rather than expected to be zero, so memory that was already
    // allocated before the test does not count against it.
    compress_baseline_ = zub_compress_get_total_allocation();
    buf_baseline_ = buf_get_total_allocation();
  }
  void TearDown() override
  {
    // This also runs after a failed ASSERT has left the test body early. The frees were then
    // skipped, so a mismatch here can be a mere consequence of the first failure.
    EXPECT_EQ(zub_compress_get_total_allocation(), compress_baseline_);
    EXPECT_EQ(buf_get_total_allocation(), buf_baseline_);
  }
  size_t compress_baseline_ = 0;
  size_t buf_baseline_ = 0;
};

// Takes ints because values such as 0x8b do not fit a signed char without narrowing. The string
// keeps embedded zero bytes, which building it from a plain C literal would cut off.
std::string bytes(std::initializer_list<int> v)
{
  std::string s;
  for (int b : v)
    s.push_back(char(b));
  return s;
}

// Text that compresses like a directory document, not like zeros.
std::string document(size_t n)
{
  std::string s;
  // The fixed seed makes the text the same on each run, and unsigned arithmetic wraps by
  // definition. A shorter document is therefore a prefix of a longer one.
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "router relay" + std::to_string(x % 1000) + " 10.0." + std::to_string((x >> 10) % 256) +
         ".1 9001\nbandwidth " + std::to_string(x >> 12) + "\n";
  }
  // The loop stops at or past n, so the last line is usually cut in the middle to give exactly n
  // bytes.
  s.resize(n);
  return s;
}

// Compressed with zlib directly, so our own bomb test does not stop it.
std::string raw_zlib_compress(const std::string &in, int window_bits)
{
  z_stream zs{};
  // The window_bits argument also selects the wrapper: 15 gives a zlib stream, and 15 + 16 gives a
  // gzip one. EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound() covers the worst case for this stream, so the single deflate() call with
  // Z_FINISH below can reach Z_STREAM_END without a loop.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  zs.avail_in = unsigned(in.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = unsigned(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The data is held by length, so zero bytes survive. It stays empty when rv is not 0.
struct Result {
  int rv;
  std::string data;
};

// Runs one whole compression or decompression and copies the result out, so callers have nothing
// to free. complete_only matters only when decompressing; passing 0 accepts input that ends early.
Result one_shot(int compress, const std::string &in, compress_method_t method,
                int complete_only = 1)
{
  // Deliberately wrong starting values. On failure the call must itself reset them to null and 0,
  // and a call that left them alone would be noticed below.
  char *out = reinterpret_cast<char *>(1);
  size_t out_len = 99;
  const int rv = compress ? zub_compress(&out, &out_len, in.data(), in.size(), method)
                          : zub_uncompress(&out, &out_len, in.data(), in.size(), method,
                                           complete_only, LOG_WARN);
  Result r{rv, {}};
  if (rv == 0) {
    EXPECT_NE(out, nullptr);
    if (!compress) {
      // Decompressed output carries a terminating NUL just past its counted length, so callers may
      // treat text as a C string. out_len does not include it.
      EXPECT_EQ(out[out_len], '\0');
    }
    r.data.assign(out, out_len);
    zub_free(out);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
  }
  return r;
}

TEST_F(Compress, DetectMethod)
{
  // A zlib header is valid when its first two bytes, read as a big-endian number, divide by 31:
  // 0x789c is 30876 = 31 * 996, while 0x789d leaves 1. The two-byte rows show that a correct gzip
  // or zlib start is still unknown until a third byte is there.
  const struct {
    std::string in;
    compress_method_t method;
  } cases[] = {
      {bytes({0x1f, 0x8b, 0x08}), GZIP_METHOD},
      {bytes({0x78, 0x9c, 0x00}), ZLIB_METHOD},
      {bytes({0x78, 0x01, 0x00}), ZLIB_METHOD},
      {bytes({0x78, 0xda, 0x00}), ZLIB_METHOD},
      {bytes({0x58, 0x85, 0x00}), ZLIB_METHOD}, // a small window
      {bytes({0x78, 0x9d, 0x00}), UNKNOWN_METHOD}, // check bits wrong
      {bytes({0x79, 0x9c, 0x00}), UNKNOWN_METHOD}, // not deflate
      {bytes({0x5d, 0x00, 0x00}), LZMA_METHOD},
      {bytes({0x28, 0xb5, 0x2f, 0xfd}), ZSTD_METHOD},
      {bytes({0x28, 0xb5, 0x2f}), UNKNOWN_METHOD},
      {bytes({0x1f, 0x8b}), UNKNOWN_METHOD},
      {bytes({0x78, 0x9c}), UNKNOWN_METHOD},
      {"", UNKNOWN_METHOD},
      {"router ", UNKNOWN_METHOD},
  };
  for (const auto &c : cases)
    EXPECT_EQ(detect_compression_method(c.in.data(), c.in.size()), c.method)
        << testing::PrintToString(c.in);

  // What we produce is recognised as what it is.
  for (compress_method_t m : {GZIP_METHOD, ZLIB_METHOD}) {
    const Result r = one_shot(1, document(3000), m);
    ASSERT_EQ(r.rv, 0);
    EXPECT_EQ(detect_compression_method(r.data.data(), r.data.size()), m);
  }
}

TEST_F(Compress, MethodNames)
{
  // Lookup is exact: case and a trailing space matter. "x-gzip" is accepted as an alias, but the
  // table below shows that the name given back for that method is "gzip".
  const struct {
    const char *name;
    compress_method_t method;
  } by_name[] = {
      {"gzip", GZIP_METHOD},      {"x-gzip", GZIP_METHOD},       {"deflate", ZLIB_METHOD},
      {"identity", NO_METHOD},    {"x-zub-lzma", LZMA_METHOD},   {"x-zstd", ZSTD_METHOD},
      {"GZIP", UNKNOWN_METHOD},   {"Gzip", UNKNOWN_METHOD},      {"", UNKNOWN_METHOD},
      {"gzip ", UNKNOWN_METHOD},
  };
  for (const auto &c : by_name)
    EXPECT_EQ(compression_method_get_by_name(c.name), c.method) << c.name;

  // An unknown method has a human name but no protocol name, while a value outside the known
  // methods has neither. Null entries need their own branch because they are compared as pointers,
  // not as strings.
  const struct {
    compress_method_t method;
    const char *name, *human;
    int supported;
  } methods[] = {
      {NO_METHOD, "identity", "uncompressed", 1},
      {GZIP_METHOD, "gzip", "gzipped", 1},
      {ZLIB_METHOD, "deflate", "deflated", 1},
      {LZMA_METHOD, "x-zub-lzma", "LZMA compressed", 0},
      {ZSTD_METHOD, "x-zstd", "Zstandard compressed", 0},
      {UNKNOWN_METHOD, nullptr, "unknown encoding", 0},
      {compress_method_t(6), nullptr, nullptr, 0},
  };
  for (const auto &c : methods) {
    SCOPED_TRACE(int(c.method));
    if (c.name) {
      EXPECT_STREQ(compression_method_get_name(c.method), c.name);
    } else {
      EXPECT_EQ(compression_method_get_name(c.method), nullptr);
    }
    if (c.human) {
      EXPECT_STREQ(compression_method_get_human_name(c.method), c.human);
    } else {
      EXPECT_EQ(compression_method_get_human_name(c.method), nullptr);
    }
    EXPECT_EQ(zub_compress_supports_method(c.method), c.supported);
  }
  // 7 has three bits set, matching the three rows marked as supported above. The second call
  // checks that asking again gives the same answer.
  EXPECT_EQ(zub_compress_get_supported_method_bitmask(), 7u);
  EXPECT_EQ(zub_compress_get_supported_method_bitmask(), 7u);
}

TEST_F(Compress, VersionsComeFromZlib)
{
  for (compress_method_t m : {GZIP_METHOD, ZLIB_METHOD}) {
    // zlibVersion() reports the library in use at run time and ZLIB_VERSION the header compiled
    // against. The two can differ, so each is compared with its own source.
    EXPECT_STREQ(zub_compress_version_str(m), zlibVersion());
    EXPECT_STREQ(zub_compress_header_version_str(m), ZLIB_VERSION);
  }
  for (compress_method_t m : {NO_METHOD, LZMA_METHOD, ZSTD_METHOD, UNKNOWN_METHOD}) {
    EXPECT_EQ(zub_compress_version_str(m), nullptr);
    EXPECT_EQ(zub_compress_header_version_str(m), nullptr);
  }
}

TEST_F(Compress, BombTest)
{
  // Two conditions must both hold: at least 65536 bytes of output, and output of at least 26 times
  // the input. For 65536 bytes out, 26 * 2520 = 65520 is reached and makes a bomb, while 26 * 2521
  // = 65546 is not. Empty input is never counted as a bomb here.
  const struct {
    size_t in, out;
    int bomb;
  } cases[] = {
      {0, 1000000, 0},  {1000, 65535, 0}, {1000, 65536, 1}, {2521, 65536, 0},
      {2520, 65536, 1}, {1, 65536, 1},    {40000, 1000000, 0}, {38000, 1000000, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zub_compress_is_compression_bomb(c.in, c.out), c.bomb) << c.in << " " << c.out;
}

TEST_F(Compress, StatesAndCounters)
{
  const size_t base = zub_compress_get_total_allocation();
  for (compress_method_t m : {LZMA_METHOD, ZSTD_METHOD, UNKNOWN_METHOD, compress_method_t(9)}) {
    // A method with no back end yields null in both directions, and the total checked after the
    // loop shows that such an attempt leaves nothing allocated.
    EXPECT_EQ(zub_compress_new(1, m, BEST_COMPRESSION), nullptr);
    EXPECT_EQ(zub_compress_new(0, m, BEST_COMPRESSION), nullptr);
  }
  EXPECT_EQ(zub_compress_get_total_allocation(), base);

  // Exact back-end sizes, so a change to the zlib parameters or to the accounting must be matched
  // here. The compressor shrinks as the level drops, while the decoder costs 35072 at both levels
  // tried.
  const struct {
    int compress;
    compression_level_t level;
    size_t backend;
  } cases[] = {
      {1, BEST_COMPRESSION, 395520},  {1, HIGH_COMPRESSION, 264448},
      {1, MEDIUM_COMPRESSION, 100608}, {1, LOW_COMPRESSION, 43264},
      {0, BEST_COMPRESSION, 35072},   {0, LOW_COMPRESSION, 35072},
  };
  for (compress_method_t m : {GZIP_METHOD, ZLIB_METHOD}) {
    for (const auto &c : cases) {
      zub_compress_state_t *st = zub_compress_new(c.compress, m, c.level);
      ASSERT_NE(st, nullptr);
      const size_t size = sizeof(zub_compress_state_t) + c.backend;
      EXPECT_EQ(zub_compress_state_size(st), size);
      EXPECT_EQ(zub_compress_get_total_allocation(), base + size);
      zub_compress_free(st);
      // Freeing through this name also clears the caller's variable, which guards against using
      // the state again.
      EXPECT_EQ(st, nullptr);
    }
  }
  zub_compress_state_t *none = zub_compress_new(1, NO_METHOD, LOW_COMPRESSION);
  ASSERT_NE(none, nullptr);
  // Without compression there is no back end to account for, so the size is that of the state
  // alone.
  EXPECT_EQ(zub_compress_state_size(none), sizeof(zub_compress_state_t));
  zub_compress_free(none);
  // The underlying function accepts null and leaves the total unchanged.
  zub_compress_free_(nullptr);
  EXPECT_EQ(zub_compress_get_total_allocation(), base);
}

TEST_F(Compress, ProcessSteps)
{
  zub_compress_state_t *st = zub_compress_new(1, NO_METHOD, BEST_COMPRESSION);
  const char input[] = "0123456789";
  const char *in = input;
  size_t in_len = 10;
  char out_buf[16] = {0};
  char *out = out_buf;
  // With 4 bytes of room for 10 of input, the call copies 4, moves both pointers forward by 4 and
  // leaves in_len at 6. Callers continue from these updated values instead of computing their own
  // offsets.
  size_t out_len = 4;
  EXPECT_EQ(zub_compress_process(st, &out, &out_len, &in, &in_len, 0), ZUB_COMPRESS_BUFFER_FULL);
  EXPECT_EQ(in_len, 6u);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(in, input + 4);
  EXPECT_EQ(out, out_buf + 4);
  // No room left: refused before the back end is asked.
  EXPECT_EQ(zub_compress_process(st, &out, &out_len, &in, &in_len, 0), ZUB_COMPRESS_BUFFER_FULL);
  EXPECT_EQ(in_len, 6u);
  // The buffer has 16 bytes and out already stands at offset 4, so 12 remain. That is enough for
  // the 6 waiting bytes, and the result becomes OK.
  out_len = 12;
  EXPECT_EQ(zub_compress_process(st, &out, &out_len, &in, &in_len, 0), ZUB_COMPRESS_OK);
  EXPECT_EQ(std::string(out_buf, 10), "0123456789");
  // Only a call with the finish flag reports DONE; the one before it had used up its input and
  // still returned OK.
  EXPECT_EQ(zub_compress_process(st, &out, &out_len, &in, &in_len, 1), ZUB_COMPRESS_DONE);
  zub_compress_free(st);

  // The zlib state is not touched when there is no output room.
  st = zub_compress_new(0, GZIP_METHOD, BEST_COMPRESSION);
  in = input;
  in_len = 10;
  out_len = 0;
  EXPECT_EQ(zub_compress_process(st, &out, &out_len, &in, &in_len, 0), ZUB_COMPRESS_BUFFER_FULL);
  // Reads the internal state because the return value alone could not show whether zlib had been
  // called and had consumed input.
  EXPECT_EQ(st->u.zlib_state->input_so_far, 0u);
  EXPECT_EQ(st->u.zlib_state->stream.total_in, 0u);
  // Nothing to do is not an error.
  in_len = 0;
  out_len = 16;
  EXPECT_EQ(zub_compress_process(st, &out, &out_len, &in, &in_len, 0), ZUB_COMPRESS_OK);
  zub_compress_free(st);
}

TEST_F(Compress, RoundTrips)
{
  // 1024 and 4096 bytes fill the decoder's first or a later allocation exactly.
  const std::string inputs[] = {"",           "a", "hello world", std::string(1024, 'a'),
                                std::string(4096, 'b'), document(5000), document(300000),
                                std::string(60000, 'z')};
  // Inputs of 65536 bytes or more must compress by less than 26 times or be refused, so document()
  // supplies the large one. The 60000 equal bytes shrink far more but stay below that limit.
  for (compress_method_t m : {NO_METHOD, GZIP_METHOD, ZLIB_METHOD}) {
    for (const auto &in : inputs) {
      SCOPED_TRACE(testing::Message() << int(m) << " " << in.size());
      const Result c = one_shot(1, in, m);
      ASSERT_EQ(c.rv, 0);
      if (m == NO_METHOD) {
        EXPECT_EQ(c.data, in);
      }
      for (int complete_only : {0, 1}) {
        const Result d = one_shot(0, c.data, m, complete_only);
        ASSERT_EQ(d.rv, 0);
        EXPECT_EQ(d.data, in);
      }
    }
  }
}

TEST_F(Compress, KnownStreams)
{
  // "hello world" in the zlib and the gzip wrapper.
  const std::string zlib = bytes({0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0x28, 0xcf,
                                  0x2f, 0xca, 0x49, 0x01, 0x00, 0x1a, 0x0b, 0x04, 0x5d});
  const std::string gzip =
      bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd,
             0xc9, 0xc9, 0x57, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0x01, 0x00, 0x85, 0x11, 0x4a,
             0x0d, 0x0b, 0x00, 0x00, 0x00});
  EXPECT_EQ(one_shot(0, zlib, ZLIB_METHOD).data, "hello world");
  EXPECT_EQ(one_shot(0, gzip, GZIP_METHOD).data, "hello world");
  // Each decoder takes only its own wrapper.
  LogCapture logs;
  EXPECT_EQ(one_shot(0, zlib, GZIP_METHOD).rv, -1);
  EXPECT_EQ(one_shot(0, gzip, ZLIB_METHOD).rv, -1);
  // A damaged check value.
  std::string bad = gzip;
  // The last 8 bytes of a gzip member are a 4-byte checksum and a 4-byte length, so the sixth byte
  // from the end lies in the checksum. The compressed data stays intact, and only the check can
  // reject it.
  bad[bad.size() - 6] ^= 1;
  EXPECT_EQ(one_shot(0, bad, GZIP_METHOD).rv, -1);
  const std::string text = logs.take();
  EXPECT_NE(text.find("Error while uncompressing data: bad input?"), std::string::npos) << text;
}

TEST_F(Compress, ConcatenatedGzipMembers)
{
  const std::string a = document(7000), b = "second member\n";
  const Result ca = one_shot(1, a, GZIP_METHOD), cb = one_shot(1, b, GZIP_METHOD);
  ASSERT_EQ(ca.rv, 0);
  ASSERT_EQ(cb.rv, 0);
  for (int complete_only : {0, 1}) {
    // Members placed one after another decode to their joined contents. The order is varied so
    // that a long member is followed by a short one and the reverse.
    EXPECT_EQ(one_shot(0, ca.data + cb.data, GZIP_METHOD, complete_only).data, a + b);
    EXPECT_EQ(one_shot(0, cb.data + ca.data + cb.data, GZIP_METHOD, complete_only).data,
              b + a + b);
  }
  // Garbage after a member is not a member.
  LogCapture logs;
  EXPECT_EQ(one_shot(0, ca.data + "garbage!", GZIP_METHOD).rv, -1);
}

TEST_F(Compress, TruncatedStream)
{
  const std::string doc = document(40000);
  for (compress_method_t m : {GZIP_METHOD, ZLIB_METHOD}) {
    const Result c = one_shot(1, doc, m);
    ASSERT_EQ(c.rv, 0);
    // Half of a valid stream decodes without error until the input runs out, so this tests a
    // missing end, not corrupt data.
    const std::string cut = c.data.substr(0, c.data.size() / 2);
    {
      LogCapture logs;
      EXPECT_EQ(one_shot(0, cut, m, 1).rv, -1);
      const std::string text = logs.take();
      EXPECT_NE(text.find("Possible truncated or corrupt compressed data"), std::string::npos)
          << text;
    }
    // Without complete_only, what could be decoded comes back.
    const Result partial = one_shot(0, cut, m, 0);
    ASSERT_EQ(partial.rv, 0);
    EXPECT_GT(partial.data.size(), 0u);
    EXPECT_LT(partial.data.size(), doc.size());
    // The length of the partial output is left open, but it must be an exact prefix of the
    // document.
    EXPECT_EQ(partial.data, doc.substr(0, partial.data.size()));
  }
}

TEST_F(Compress, CompressionFactorRefused)
{
  {
    LogCapture logs;
    // One MiB of zeros shrinks by far more than 26 times. Compression refuses it because the
    // result could not be read back by a decoder with the same limit.
    EXPECT_EQ(one_shot(1, std::string(1 << 20, '\0'), GZIP_METHOD).rv, -1);
    const std::string text = logs.take();
    EXPECT_NE(text.find("We compressed something and got an insanely high compression factor; "
                        "other Zubs would think this was a compression bomb."),
              std::string::npos)
        << text;
  }
  // Below 64 KiB of input the factor does not matter.
  const Result small = one_shot(1, std::string(65535, '\0'), GZIP_METHOD);
  ASSERT_EQ(small.rv, 0);
  EXPECT_EQ(one_shot(0, small.data, GZIP_METHOD).data, std::string(65535, '\0'));
}

TEST_F(Compress, DecompressionBombAbandoned)
{
  const std::string zeros(1 << 20, '\0');
  const std::string bomb = raw_zlib_compress(zeros, 15);
  // Guards the test's own premise: 1048576 bytes from fewer than 2000 is a factor above 524, well
  // over the limit.
  ASSERT_LT(bomb.size(), 2000u);
  {
    LogCapture logs;
    EXPECT_EQ(one_shot(0, bomb, ZLIB_METHOD, 1).rv, -1);
    EXPECT_EQ(one_shot(0, bomb, ZLIB_METHOD, 0).rv, -1);
    const std::string text = logs.take();
    EXPECT_NE(text.find("Possible zlib bomb; abandoning stream."), std::string::npos) << text;
  }

  // Streaming stops the same way, before the output passes a bounded size.
  zub_compress_state_t *st = zub_compress_new(0, ZLIB_METHOD, BEST_COMPRESSION);
  std::vector<char> space(1 << 20);
  const char *in = bomb.data();
  size_t in_len = bomb.size();
  zub_compress_output_t rv;
  size_t produced = 0;
  {
    LogCapture logs;
    do {
      // The output space is reused from its start on every round, since only the amount produced
      // matters. The loop goes on while output is full or input remains, and an error ends it.
      char *out = space.data();
      size_t out_len = 4096;
      rv = zub_compress_process(st, &out, &out_len, &in, &in_len, 0);
      produced += 4096 - out_len;
    } while (rv == ZUB_COMPRESS_BUFFER_FULL || (rv == ZUB_COMPRESS_OK && in_len));
    EXPECT_NE(logs.take().find("Possible zlib bomb; abandoning stream."), std::string::npos);
  }
  EXPECT_EQ(rv, ZUB_COMPRESS_ERROR);
  // The decoder may pass 65536 bytes or 26 times the input, whichever is larger, by at most one
  // 4096-byte step. Even with 2000 bytes of input this bound is 121632, far below the full MiB.
  EXPECT_LE(produced, 26 * bomb.size() + 65536 + 4096);
  zub_compress_free(st);

  // Through a buffer as well.
  st = zub_compress_new(0, ZLIB_METHOD, BEST_COMPRESSION);
  buf_t *buf = buf_new();
  {
    LogCapture logs;
    EXPECT_EQ(buf_add_compress(buf, st, bomb.data(), bomb.size(), 1), -1);
  }
  // A refused stream may leave some output in the buffer, but the buffer must stay consistent and
  // can still be measured and freed.
  buf_assert_ok(buf);
  EXPECT_LT(buf_datalen(buf), 26 * bomb.size() + 65536 + 65536);
  buf_free(buf);
  zub_compress_free(st);
}

// Each member alone stays below the bomb threshold; together they expand
// over 600 times. The members share one count, so the bomb test refuses
// them as outside input, never as an internal fault.
TEST_F(Compress, ManySmallGzipMembersAreABomb)
{
  const std::string member = raw_zlib_compress(std::string(60000, '\0'), 15 + 16);
  ASSERT_LT(member.size(), 200u);
  std::string input;
  // One member gives 60000 bytes, under the 65536 minimum. Two give 120000 from fewer than 400
  // bytes of input, so a count restarted at each member would miss the bomb and a shared one finds
  // it.
  for (int i = 0; i < 200; ++i)
    input += member;
  for (int complete_only : {0, 1}) {
    LogCapture logs;
    EXPECT_EQ(one_shot(0, input, GZIP_METHOD, complete_only).rv, -1);
    const std::string text = logs.take();
    EXPECT_NE(text.find("Possible zlib bomb; abandoning stream."), std::string::npos) << text;
    EXPECT_EQ(text.find("Bug"), std::string::npos) << text;
  }
  // One such member alone is no bomb.
  const Result one = one_shot(0, member, GZIP_METHOD);
  EXPECT_EQ(one.rv, 0);
  // Compared inside EXPECT_TRUE so that a failure does not print 60000 zero bytes.
  EXPECT_TRUE(one.data == std::string(60000, '\0'));
}

TEST_F(Compress, StreamIntoBuffer)
{
  const std::string doc = document(200000);
  for (compress_method_t m : {NO_METHOD, GZIP_METHOD, ZLIB_METHOD}) {
    SCOPED_TRACE(int(m));
    zub_compress_state_t *st = zub_compress_new(1, m, HIGH_COMPRESSION);
    buf_t *buf = buf_new();
    // The piece size does not divide the document: 28 pieces of 7001 make 196028, and the last
    // holds 3972. This covers an uneven final piece.
    for (size_t off = 0; off < doc.size(); off += 7001) {
      const size_t n = std::min<size_t>(7001, doc.size() - off);
      ASSERT_EQ(buf_add_compress(buf, st, doc.data() + off, n, 0), 0);
      buf_assert_ok(buf);
    }
    const size_t before_flush = buf_datalen(buf);
    // Finishing is a separate call with no input. Until it is made, zlib may hold back data and
    // the stream has no end marker, so the buffer must not be extracted earlier.
    ASSERT_EQ(buf_add_compress(buf, st, nullptr, 0, 1), 0);
    buf_assert_ok(buf);
    if (m != NO_METHOD) {
      EXPECT_GT(buf_datalen(buf), before_flush); // the flush wrote the end of the stream
    }
    zub_compress_free(st);

    size_t clen = 0;
    // The extracted block belongs to the caller and outlives the buffer, so it is released
    // separately with zub_free().
    char *compressed = buf_extract(buf, &clen);
    buf_free(buf);
    EXPECT_EQ(one_shot(0, std::string(compressed, clen), m).data, doc);

    // And back through a decoding state, in small pieces; a decoder reads
    // any window size, whatever level it was made with.
    st = zub_compress_new(0, m, LOW_COMPRESSION);
    buf = buf_new();
    for (size_t off = 0; off < clen; off += 333)
      ASSERT_EQ(buf_add_compress(buf, st, compressed + off, std::min<size_t>(333, clen - off), 0),
                0);
    // By now the decoder has seen the whole stream, so finishing without input must succeed. A
    // truncated stream fails at this same step.
    ASSERT_EQ(buf_add_compress(buf, st, nullptr, 0, 1), 0);
    buf_assert_ok(buf);
    size_t dlen = 0;
    char *decoded = buf_extract(buf, &dlen);
    EXPECT_EQ(std::string(decoded, dlen), doc);
    zub_free(decoded);
    zub_free(compressed);
    buf_free(buf);
    zub_compress_free(st);
  }
}

TEST_F(Compress, StreamIntoBufferFailures)
{
  const Result c = one_shot(1, document(50000), GZIP_METHOD);
  ASSERT_EQ(c.rv, 0);
  LogCapture logs;

  // Finishing a truncated stream fails instead of growing the buffer forever.
  zub_compress_state_t *st = zub_compress_new(0, GZIP_METHOD, BEST_COMPRESSION);
  buf_t *buf = buf_new();
  // Half a stream is accepted while more could still follow. Only the finishing call can tell that
  // the end is missing.
  EXPECT_EQ(buf_add_compress(buf, st, c.data.data(), c.data.size() / 2, 0), 0);
  EXPECT_EQ(buf_add_compress(buf, st, nullptr, 0, 1), -1);
  buf_assert_ok(buf);
  zub_compress_free(st);
  // Drops what the truncated stream produced, so that the length check after the next failure sees
  // only the output of that call.
  buf_clear(buf);

  // Corrupt input.
  st = zub_compress_new(0, ZLIB_METHOD, BEST_COMPRESSION);
  EXPECT_EQ(buf_add_compress(buf, st, "this is not deflate", 19, 1), -1);
  EXPECT_EQ(buf_datalen(buf), 0u);
  zub_compress_free(st);

  // A call with nothing to add is harmless.
  st = zub_compress_new(1, GZIP_METHOD, LOW_COMPRESSION);
  EXPECT_EQ(buf_add_compress(buf, st, nullptr, 0, 0), 0);
  EXPECT_EQ(buf_add_compress(buf, st, "x", 1, 1), 0);
  zub_compress_free(st);
  const std::string text = logs.take();
  EXPECT_NE(text.find("Gzip returned an error"), std::string::npos) << text;
  // Bad input must be reported as such and not as an internal bug, because it can come from
  // outside the program.
  EXPECT_EQ(text.find("More info on the bug"), std::string::npos) << text;
  size_t len = 0;
  char *s = buf_extract(buf, &len);
  // The buffer has served several states. Reading back exactly "x" shows that the corrupt stream
  // and the empty call left no stray bytes before the good one.
  EXPECT_EQ(one_shot(0, std::string(s, len), GZIP_METHOD).data, "x");
  zub_free(s);
  buf_free(buf);
}

TEST_F(Compress, UnavailableMethodsFailOneShot)
{
  LogCapture logs;
  for (compress_method_t m : {LZMA_METHOD, ZSTD_METHOD, UNKNOWN_METHOD}) {
    EXPECT_EQ(one_shot(1, "abc", m).rv, -1);
    EXPECT_EQ(one_shot(0, "abc", m).rv, -1);
  }
  const std::string text = logs.take();
  // No state can be made for these methods, and the one-shot calls must turn that into -1 with a
  // log line for each direction.
  EXPECT_NE(text.find("NULL stream while compressing"), std::string::npos);
  EXPECT_NE(text.find("NULL stream while decompressing"), std::string::npos);
}

// A null state is a caller's mistake and aborts instead of returning an error. Googletest runs the
// statement in a child process and matches the text against its stderr, so the test run itself
// goes on.
TEST(CompressDeath, ProcessNeedsState)
{
  char *out = nullptr;
  const char *in = nullptr;
  size_t a = 1, b = 1;
  EXPECT_DEATH(zub_compress_process(nullptr, &out, &a, &in, &b, 0), "state != NULL");
}

} // namespace
