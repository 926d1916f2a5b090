#include "lib/buf/buffers.h"
#include "lib/buf/buffers_internal.h"
#include "lib/buf/kept_blocks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/string/printf.h"
#include "lib/time/compat_time.h"

namespace {

// Chunk memory of every buffer; main thread only, like the buffers.
size_t total_bytes_allocated_in_chunks = 0;

constexpr size_t MIN_CHUNK_ALLOC = 256;
constexpr size_t DEFAULT_CHUNK_ALLOC = 4096;
constexpr size_t MOVE_PIECE = 4096;
// A move releases what it copied after this many bytes, and at its end.
constexpr size_t MOVE_DRAIN_SLICE = 64 * 1024;
constexpr size_t STARTSWITH_MAX = 16;

// A size refusal is a non-fatal bug named by `text`: the check itself is
// written so that an oversized length cannot wrap around and slip past.
bool buf_refuse_(bool cond, const char *func, unsigned line, const char *text)
{
  if (__builtin_expect(cond, 0)) {
    zub_bug_occurred_(ZUB_SRC_FILE_, line, func, text, 0);
    return true;
  }
  return false;
}
#define BUF_REFUSE_IF(cond, text) buf_refuse_((cond), __func__, __LINE__, (text))

// True when a + b would reach INT_MAX (b may be any size).
inline bool reaches_int_max(size_t a, size_t b)
{
  return b >= size_t(INT_MAX) || a >= size_t(INT_MAX) - b;
}

// memcpy in pieces of at most BUF_COPY_PIECE_MAX bytes. The piece length
// is hidden from the optimiser, which would otherwise expand a copy of the
// full piece length into the same string instructions.
inline void copy_bytes(void *dst_, const void *src_, size_t n)
{
  char *dst = static_cast<char *>(dst_);
  const char *src = static_cast<const char *>(src_);
  while (n) {
    size_t piece = std::min(n, BUF_COPY_PIECE_MAX);
    asm("" : "+r"(piece));
    memcpy(dst, src, piece);
    dst += piece;
    src += piece;
    n -= piece;
  }
}

inline void chunk_zero_trailer(chunk_t *chunk)
{
  memset(chunk->mem + chunk->memlen, 0, sizeof(uint32_t));
}

// Released chunks of the power-of-two sizes up to the default 4096, the
// chunks of cells and small writes, kept per thread for the next chunk of
// the same size, the most recently released (still in the processor cache)
// first: a connection that queues and drains cells would otherwise go to
// the allocator every few cells. Larger chunks come from large reads and
// writes and go straight back to the allocator, which measured as fast for
// them (faster for 16 KiB writes). Kept chunks belong to no buffer, so
// total_bytes_allocated_in_chunks does not count them.
constexpr unsigned CACHE_MIN_SHIFT = 8;  // MIN_CHUNK_ALLOC
constexpr unsigned CACHE_MAX_SHIFT = 12;
constexpr unsigned CACHE_SLOTS = CACHE_MAX_SHIFT - CACHE_MIN_SHIFT + 1;
static_assert(size_t(1) << CACHE_MIN_SHIFT == MIN_CHUNK_ALLOC);
static_assert(size_t(1) << CACHE_MAX_SHIFT < MAX_CHUNK_ALLOC);
// At most this many bytes per size, and never more than CACHE_MAX_COUNT or
// fewer than CACHE_MIN_COUNT chunks.
constexpr size_t CACHE_BYTES_PER_SIZE = 256 * 1024;
constexpr unsigned CACHE_MAX_COUNT = 64;
constexpr unsigned CACHE_MIN_COUNT = 4;

constexpr unsigned cache_limit(unsigned slot)
{
  const size_t n = CACHE_BYTES_PER_SIZE >> (slot + CACHE_MIN_SHIFT);
  return n > CACHE_MAX_COUNT ? CACHE_MAX_COUNT : n < CACHE_MIN_COUNT ? CACHE_MIN_COUNT : unsigned(n);
}

struct chunk_cache_t {
  kept_blocks_t<CACHE_MAX_COUNT> kept[CACHE_SLOTS];
  uint8_t state;
};

thread_local chunk_cache_t chunk_cache;

void chunk_cache_release_all()
{
  for (auto &k : chunk_cache.kept)
    kept_blocks_release(k);
}

// The cache slot of an allocation size, or -1 for a size it does not keep.
inline int cache_slot(size_t alloc)
{
  if (alloc < MIN_CHUNK_ALLOC || alloc > (size_t(1) << CACHE_MAX_SHIFT) || (alloc & (alloc - 1)))
    return -1;
  return __builtin_ctzl(alloc) - int(CACHE_MIN_SHIFT);
}

// The default size, that of nearly every chunk, is looked up as a constant,
// so its stack sits at a fixed place in the thread's record.
constexpr int DEFAULT_SLOT = __builtin_ctzl(DEFAULT_CHUNK_ALLOC) - int(CACHE_MIN_SHIFT);
static_assert(DEFAULT_SLOT >= 0 && unsigned(DEFAULT_SLOT) < CACHE_SLOTS);

inline chunk_t *chunk_cache_take(size_t alloc)
{
  if (__builtin_expect(alloc == DEFAULT_CHUNK_ALLOC, 1))
    return static_cast<chunk_t *>(kept_blocks_take(chunk_cache.kept[DEFAULT_SLOT]));
  const int slot = cache_slot(alloc);
  if (slot < 0)
    return nullptr;
  return static_cast<chunk_t *>(kept_blocks_take(chunk_cache.kept[slot]));
}

// Keeps the released chunk when its size has room, else frees it.
inline void chunk_cache_put(chunk_t *ch, size_t alloc)
{
  chunk_cache_t &cache = chunk_cache;
  if (__builtin_expect(alloc == DEFAULT_CHUNK_ALLOC, 1)) {
    if (kept_blocks_put(cache.kept[DEFAULT_SLOT], ch, cache_limit(DEFAULT_SLOT), cache.state,
                        chunk_cache_release_all))
      return;
  } else {
    const int slot = cache_slot(alloc);
    if (slot >= 0 &&
        kept_blocks_put(cache.kept[slot], ch, cache_limit(unsigned(slot)), cache.state, chunk_cache_release_all))
      return;
  }
  zub_free_(ch);
}

[[gnu::always_inline]] inline chunk_t *chunk_new_with_alloc_size(size_t alloc)
{
  chunk_t *ch = chunk_cache_take(alloc);
  if (!ch)
    ch = static_cast<chunk_t *>(zub_malloc(alloc));
  ch->next = nullptr;
  ch->datalen = 0;
  ch->memlen = alloc - CHUNK_OVERHEAD;
  ch->DBG_alloc = alloc;
  ch->data = ch->mem;
  ch->inserted_time = monotime_coarse_get_stamp();
  chunk_zero_trailer(ch);
  total_bytes_allocated_in_chunks += alloc;
  return ch;
}

[[gnu::always_inline]] inline void buf_chunk_free_unchecked(chunk_t *chunk)
{
  if (!chunk)
    return;
  zub_require(CHUNK_ALLOC_SIZE(chunk->memlen) == chunk->DBG_alloc);
  zub_require(total_bytes_allocated_in_chunks >= CHUNK_ALLOC_SIZE(chunk->memlen));
  total_bytes_allocated_in_chunks -= CHUNK_ALLOC_SIZE(chunk->memlen);
  chunk_cache_put(chunk, chunk->DBG_alloc);
}

// Moves the chunk's data to the start of its storage.
inline void chunk_repack(chunk_t *chunk)
{
  if (chunk->datalen && chunk->data != chunk->mem)
    memmove(chunk->mem, chunk->data, chunk->datalen);
  chunk->data = chunk->mem;
}

// Grows a chunk in place to `sz` bytes of allocation; the data must already
// sit at the start of its storage. Returns the possibly moved chunk.
chunk_t *chunk_grow(chunk_t *chunk, size_t sz)
{
  const size_t old_alloc = chunk->DBG_alloc;
  chunk = static_cast<chunk_t *>(zub_realloc(chunk, sz));
  chunk->memlen = sz - CHUNK_OVERHEAD;
  chunk->DBG_alloc = sz;
  chunk->data = chunk->mem;
  chunk_zero_trailer(chunk);
  total_bytes_allocated_in_chunks += sz - old_alloc;
  return chunk;
}

// Offset of the first byte `c` in the data, or -1.
ptrdiff_t buf_find_offset_of_char(const buf_t *buf, char c)
{
  size_t off = 0;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
    if (ch->datalen) {
      const void *p = memchr(ch->data, c, ch->datalen);
      if (p)
        return ptrdiff_t(off + size_t(static_cast<const char *>(p) - ch->data));
    }
    off += ch->datalen;
  }
  return -1;
}

// True when the n bytes of s follow position `pos` of chunk `ch`, possibly
// across chunk boundaries.
bool buf_matches_at(const chunk_t *ch, size_t pos, const char *s, size_t n)
{
  while (n) {
    if (!ch)
      return false;
    const size_t avail = ch->datalen - pos;
    const size_t cmp = std::min(avail, n);
    if (memcmp(ch->data + pos, s, cmp) != 0)
      return false;
    s += cmp;
    n -= cmp;
    ch = ch->next;
    pos = 0;
  }
  return true;
}

std::atomic<int> warned_suspicious_chunk{0};

} // namespace

unsigned buf_kept_chunk_count(size_t alloc)
{
  const int slot = cache_slot(alloc);
  return slot < 0 ? 0 : chunk_cache.kept[slot].count;
}

unsigned buf_kept_chunk_limit(size_t alloc)
{
  const int slot = cache_slot(alloc);
  return slot < 0 || !zub_reuse_released_blocks ? 0 : cache_limit(unsigned(slot));
}

size_t buf_preferred_chunk_size(size_t target)
{
  zub_require(target <= SIZE_T_CEILING - CHUNK_OVERHEAD);
  if (CHUNK_ALLOC_SIZE(target) > MAX_CHUNK_ALLOC - 1)
    return CHUNK_ALLOC_SIZE(target);
  size_t sz = MIN_CHUNK_ALLOC;
  while (CHUNK_ALLOC_SIZE(target) > sz)
    sz <<= 1;
  return sz;
}

buf_t *buf_new(void)
{
  buf_t *buf = zub_new_zero<buf_t>();
  buf->magic = BUFFER_MAGIC;
  buf->default_chunk_size = DEFAULT_CHUNK_ALLOC;
  return buf;
}

buf_t *buf_new_with_capacity(size_t size)
{
  buf_t *buf = buf_new();
  buf->default_chunk_size = buf_preferred_chunk_size(size);
  return buf;
}

size_t buf_get_default_chunk_size(const buf_t *buf)
{
  return buf->default_chunk_size;
}

void buf_clear(buf_t *buf)
{
  chunk_t *chunk = buf->head;
  while (chunk) {
    chunk_t *next = chunk->next;
    buf_chunk_free_unchecked(chunk);
    chunk = next;
  }
  buf->datalen = 0;
  buf->head = buf->tail = nullptr;
}

void buf_free_(buf_t *buf)
{
  if (!buf)
    return;
  buf_clear(buf);
  buf->magic = 0xdeadbeef;
  zub_free_(buf);
}

size_t buf_datalen(const buf_t *buf)
{
  return buf->datalen;
}

size_t buf_allocation(const buf_t *buf)
{
  size_t total = 0;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next)
    total += CHUNK_ALLOC_SIZE(ch->memlen);
  return total;
}

size_t buf_slack(const buf_t *buf)
{
  return buf->tail ? CHUNK_REMAINING_CAPACITY(buf->tail) : 0;
}

size_t buf_get_total_allocation(void)
{
  return total_bytes_allocated_in_chunks;
}

uint32_t buf_get_oldest_chunk_timestamp(const buf_t *buf, uint32_t now)
{
  if (!buf->head)
    return 0;
  return now - buf->head->inserted_time;
}

namespace {

[[gnu::always_inline]] inline chunk_t *add_chunk_with_capacity(buf_t *buf, size_t capacity, int capped)
{
  chunk_t *chunk;
  if (CHUNK_ALLOC_SIZE(capacity) < buf->default_chunk_size)
    chunk = chunk_new_with_alloc_size(buf->default_chunk_size);
  else if (capped && CHUNK_ALLOC_SIZE(capacity) > MAX_CHUNK_ALLOC)
    chunk = chunk_new_with_alloc_size(MAX_CHUNK_ALLOC);
  else
    chunk = chunk_new_with_alloc_size(buf_preferred_chunk_size(capacity));

  if (buf->tail) {
    zub_require(buf->head);
    buf->tail->next = chunk;
  } else {
    zub_require(!buf->head);
    buf->head = chunk;
  }
  buf->tail = chunk;
  return chunk;
}

} // namespace

chunk_t *buf_add_chunk_with_capacity(buf_t *buf, size_t capacity, int capped)
{
  return add_chunk_with_capacity(buf, capacity, capped);
}

int buf_add_(buf_t *buf, const void *string_, size_t string_len)
{
  if (!string_len)
    return int(buf->datalen);
  if (BUF_REFUSE_IF(buf->datalen >= INT_MAX, "!(buf->datalen >= INT_MAX)"))
    return -1;
  if (BUF_REFUSE_IF(reaches_int_max(buf->datalen, string_len),
                    "!(buf->datalen >= INT_MAX - string_len)"))
    return -1;

  const char *string = static_cast<const char *>(string_);
  if (CHUNK_ALLOC_SIZE(string_len) < buf->default_chunk_size && string_len <= BUF_COPY_PIECE_MAX) {
    // Bytes that fit what the tail has left and at most one new chunk of
    // the default size, as cells and small writes do (an empty buffer
    // among them): no loop, and the new chunk's fields are known without
    // reading them back.
    chunk_t *tail = buf->tail;
    const size_t first = tail ? std::min(string_len, CHUNK_REMAINING_CAPACITY(tail)) : 0;
    const size_t rest = string_len - first;
    const size_t len = buf->datalen + string_len;
    buf->datalen = len;
    if (first) {
      char *dst = CHUNK_WRITE_PTR(tail);
      tail->datalen += first;
      memcpy(dst, string, first);
    }
    if (rest) {
      chunk_t *chunk = chunk_new_with_alloc_size(buf->default_chunk_size);
      chunk->datalen = rest;
      if (tail) {
        zub_require(buf->head);
        tail->next = chunk;
      } else {
        zub_require(!buf->head);
        buf->head = chunk;
      }
      buf->tail = chunk;
      memcpy(chunk->mem, string + first, rest);
    }
    return int(len);
  }
  while (string_len) {
    chunk_t *tail = buf->tail;
    size_t room = tail ? CHUNK_REMAINING_CAPACITY(tail) : 0;
    if (!room) {
      tail = add_chunk_with_capacity(buf, string_len, 1);
      room = tail->memlen;
    }
    const size_t copy = std::min(string_len, room);
    char *dst = CHUNK_WRITE_PTR(tail);
    buf->datalen += copy;
    tail->datalen += copy;
    copy_bytes(dst, string, copy);
    string_len -= copy;
    string += copy;
  }
  zub_require(buf->datalen < INT_MAX);
  return int(buf->datalen);
}

int buf_add_string(buf_t *buf, const char *string)
{
  return buf_add(buf, string, strlen(string));
}

void buf_add_vprintf(buf_t *buf, const char *format, va_list args)
{
  char *text = nullptr;
  const int len = zub_vasprintf(&text, format, args);
  if (len < 0)
    return;
  (void)buf_add(buf, text, size_t(len));
  zub_free(text);
}

void buf_add_printf(buf_t *buf, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  buf_add_vprintf(buf, format, ap);
  va_end(ap);
}

void buf_peek_(const buf_t *buf, void *string_, size_t string_len)
{
  zub_require(string_);
  zub_require(string_len <= buf->datalen);
  char *string = static_cast<char *>(string_);
  const chunk_t *chunk = buf->head;
  while (string_len) {
    zub_require(chunk);
    const size_t copy = std::min(string_len, chunk->datalen);
    copy_bytes(string, chunk->data, copy);
    string_len -= copy;
    string += copy;
    chunk = chunk->next;
  }
}

void buf_drain_(buf_t *buf, size_t n)
{
  zub_require(buf->datalen >= n);
  while (n) {
    chunk_t *head = buf->head;
    zub_require(head);
    if (head->datalen > n) {
      head->data += n;
      head->datalen -= n;
      buf->datalen -= n;
      return;
    }
    n -= head->datalen;
    buf->datalen -= head->datalen;
    buf->head = head->next;
    if (!buf->head)
      buf->tail = nullptr;
    buf_chunk_free_unchecked(head);
  }
}

int buf_get_bytes_(buf_t *buf, void *string, size_t string_len)
{
  buf_peek_(buf, string, string_len);
  buf_drain(buf, string_len);
  zub_require(buf->datalen < INT_MAX);
  return int(buf->datalen);
}

char *buf_extract(const buf_t *buf, size_t *sz_out)
{
  zub_require(buf);
  const size_t sz = buf->datalen;
  char *result = static_cast<char *>(zub_malloc(sz + 1));
  if (sz)
    buf_peek(buf, result, sz);
  result[sz] = '\0';
  if (sz_out)
    *sz_out = sz;
  return result;
}

void buf_pullup(buf_t *buf, size_t bytes, const char **head_out, size_t *len_out)
{
  if (!buf->head) {
    *head_out = nullptr;
    *len_out = 0;
    return;
  }
  bytes = std::min(bytes, buf->datalen);
  if (buf->head->datalen >= bytes) {
    *head_out = buf->head->data;
    *len_out = buf->head->datalen;
    return;
  }

  chunk_t *dest = buf->head;
  if (dest->memlen >= bytes) {
    if (CHUNK_REMAINING_CAPACITY(dest) < bytes - dest->datalen)
      chunk_repack(dest);
  } else {
    const bool was_tail = buf->tail == dest;
    chunk_repack(dest);
    dest = chunk_grow(dest, buf_preferred_chunk_size(bytes));
    buf->head = dest;
    if (was_tail)
      buf->tail = dest;
  }

  chunk_t *src = dest->next;
  while (dest->datalen < bytes) {
    zub_require(src);
    const size_t n = std::min(bytes - dest->datalen, src->datalen);
    copy_bytes(CHUNK_WRITE_PTR(dest), src->data, n);
    dest->datalen += n;
    src->data += n;
    src->datalen -= n;
    if (src->datalen == 0) {
      dest->next = src->next;
      if (buf->tail == src)
        buf->tail = dest;
      buf_chunk_free_unchecked(src);
      src = dest->next;
    }
  }
  *head_out = dest->data;
  *len_out = dest->datalen;
}

int buf_move_to_buf(buf_t *buf_out, buf_t *buf_in, size_t *buf_flushlen)
{
  if (BUF_REFUSE_IF(buf_out->datalen >= INT_MAX, "!(buf_out->datalen >= INT_MAX)"))
    return -1;
  if (BUF_REFUSE_IF(reaches_int_max(buf_out->datalen, *buf_flushlen),
                    "!(buf_out->datalen >= INT_MAX - *buf_flushlen)"))
    return -1;

  size_t cp = std::min(*buf_flushlen, buf_in->datalen);
  zub_require(cp < INT_MAX);
  const size_t moved = cp;
  // Each piece (at most 4096 bytes) comes from within one source chunk and
  // is copied across once, without a staging copy. The source is drained
  // in slices, not piece by piece: otherwise the destination's next chunk is
  // the source chunk just released (and kept for reuse), and copying
  // between neighbouring chunks, 4096 bytes apart, runs several times
  // slower. Empty chunks are skipped; the drain releases them.
  const chunk_t *ch = buf_in->head;
  size_t off = 0, undrained = 0;
  while (cp) {
    zub_require(ch);
    if (off == ch->datalen) {
      ch = ch->next;
      off = 0;
      continue;
    }
    const size_t n = std::min({cp, MOVE_PIECE, ch->datalen - off});
    buf_add_(buf_out, ch->data + off, n);
    off += n;
    cp -= n;
    undrained += n;
    if (undrained >= MOVE_DRAIN_SLICE && cp) {
      buf_drain(buf_in, undrained);
      undrained = 0;
      ch = buf_in->head;
      off = 0;
    }
  }
  buf_drain(buf_in, undrained);
  *buf_flushlen -= moved;
  return int(moved);
}

void buf_move_all(buf_t *buf_out, buf_t *buf_in)
{
  zub_require(buf_out);
  if (!buf_in || !buf_in->head)
    return;
  zub_require(!reaches_int_max(buf_out->datalen, buf_in->datalen));
  if (buf_out->head) {
    buf_out->tail->next = buf_in->head;
  } else {
    buf_out->head = buf_in->head;
  }
  buf_out->tail = buf_in->tail;
  buf_out->datalen += buf_in->datalen;
  buf_in->head = buf_in->tail = nullptr;
  buf_in->datalen = 0;
}

int buf_find_string_offset(const buf_t *buf, const char *s, size_t n)
{
  zub_require(n >= 1);
  size_t base = 0; // offset of the current chunk's first byte
  for (const chunk_t *ch = buf->head; ch; base += ch->datalen, ch = ch->next) {
    size_t pos = 0;
    while (pos < ch->datalen) {
      const void *p = memchr(ch->data + pos, s[0], ch->datalen - pos);
      if (!p)
        break;
      pos = size_t(static_cast<const char *>(p) - ch->data);
      if (buf_matches_at(ch, pos, s, n)) {
        zub_require(base + pos < INT_MAX);
        return int(base + pos);
      }
      ++pos;
    }
  }
  return -1;
}

int buf_peek_startswith(const buf_t *buf, const char *cmd)
{
  char tmp[STARTSWITH_MAX];
  const size_t clen = strlen(cmd);
  if (clen == 0)
    return 1;
  if (BUF_REFUSE_IF(clen > sizeof(tmp), "!(clen > sizeof(tmp))"))
    return 0;
  if (buf->datalen < clen)
    return 0;
  buf_peek(buf, tmp, clen);
  return memcmp(tmp, cmd, clen) == 0;
}

int buf_get_line(buf_t *buf, char *data_out, size_t *data_len)
{
  const ptrdiff_t off = buf_find_offset_of_char(buf, '\n');
  if (off < 0)
    return 0;
  const size_t sz = size_t(off);
  if (*data_len < sz + 2) {
    *data_len = sz + 2;
    return -1;
  }
  buf_get_bytes(buf, data_out, sz + 1);
  data_out[sz + 1] = '\0';
  *data_len = sz + 1;
  return 1;
}

buf_t *buf_copy(const buf_t *buf)
{
  buf_t *out = buf_new();
  out->default_chunk_size = buf->default_chunk_size;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
    const size_t alloc = CHUNK_ALLOC_SIZE(ch->memlen);
    auto *copy = static_cast<chunk_t *>(zub_malloc(alloc));
    copy_bytes(copy, ch, alloc);
    copy->next = nullptr;
    copy->DBG_alloc = alloc;
    copy->data = copy->mem + (ch->data - ch->mem);
    total_bytes_allocated_in_chunks += alloc;
    if (out->tail)
      out->tail->next = copy;
    else
      out->head = copy;
    out->tail = copy;
  }
  out->datalen = buf->datalen;
  return out;
}

int buf_set_to_copy(buf_t **output, const buf_t *input)
{
  if (*output)
    buf_free(*output);
  *output = buf_copy(input);
  return 0;
}

void buf_assert_ok(const buf_t *buf)
{
  zub_require(buf);
  zub_require(buf->magic == BUFFER_MAGIC);
  if (!buf->head) {
    zub_require(!buf->tail);
    zub_require(buf->datalen == 0);
    return;
  }
  zub_require(buf->tail);
  size_t total = 0;
  for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
    total += ch->datalen;
    zub_require(ch->datalen <= ch->memlen);
    zub_require(ch->data >= ch->mem);
    zub_require(ch->data <= ch->mem + ch->memlen);
    if (ch->data == ch->mem + ch->memlen && !warned_suspicious_chunk.exchange(1))
      log_warn(LD_BUG, "Invariant violation in buf");
    zub_require(ch->data + ch->datalen <= ch->mem + ch->memlen);
    if (!ch->next) {
      zub_require(ch == buf->tail);
      zub_require(total == buf->datalen);
    }
  }
}
