#include "lib/tls/buffers_tls.h"

#include <openssl/ssl.h>

#include <climits>

#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/tls/zubtls.h"
#include "lib/tls/zubtls_err.h"
#include "lib/tls/zubtls_st.h"

namespace {

// A tail chunk with less free room than this is not worth a library call.
constexpr size_t MIN_READ_ROOM = 8;

}  // namespace

int buf_read_from_tls(buf_t *buf, zub_tls_t *tls, size_t at_most)
{
  check_no_tls_errors();
  if (zub_bug_if(buf->datalen >= INT_MAX))
    return -1;
  if (zub_bug_if(at_most >= INT_MAX || buf->datalen >= INT_MAX - at_most))
    return -1;
  if (at_most == 0)
    return 0;
  if (tls->pending_read_result) {
    const int r = tls->pending_read_result;
    if (r != ZUB_TLS_CLOSED)
      tls->pending_read_result = 0;
    return r;
  }

  size_t total_read = 0;
  while (total_read < at_most) {
    size_t readlen = at_most - total_read;
    chunk_t *chunk = buf->tail;
    if (!chunk || CHUNK_REMAINING_CAPACITY(chunk) < MIN_READ_ROOM) {
      chunk = buf_add_chunk_with_capacity(buf, at_most, 1);
      if (readlen > chunk->memlen)
        readlen = chunk->memlen;
    } else if (readlen > CHUNK_REMAINING_CAPACITY(chunk)) {
      readlen = CHUNK_REMAINING_CAPACITY(chunk);
    }
    zub_require(readlen <= CHUNK_REMAINING_CAPACITY(chunk));

    const int r = zub_tls_read(tls, CHUNK_WRITE_PTR(chunk), readlen);
    if (r < 0) {
      // Bytes already queued are the caller's to process now. Waiting ends
      // by itself; a close or an error is kept for the next call.
      if (!total_read)
        return r;
      if (r != ZUB_TLS_WANT_READ && r != ZUB_TLS_WANT_WRITE)
        tls->pending_read_result = int8_t(r);
      break;
    }
    zub_require(total_read + size_t(r) < INT_MAX);
    chunk->datalen += size_t(r);
    buf->datalen += size_t(r);
    total_read += size_t(r);
    // A read gives at most one record; a short one ends the call only when
    // the library holds nothing more that arrived with it.
    if (size_t(r) < readlen && !zub_tls_holds_unread_input(tls))
      break;
  }
  return int(total_read);
}

namespace {

int flush_to_tls(buf_t *buf, zub_tls_t *tls, size_t flushlen, size_t *buf_flushlen,
                 bool more_may_follow, size_t *tail_held)
{
  zub_require(buf_flushlen);
  if (tail_held)
    *tail_held = 0;
  if (zub_bug_if(*buf_flushlen > buf->datalen))
    *buf_flushlen = buf->datalen;
  if (zub_bug_if(flushlen > *buf_flushlen))
    flushlen = *buf_flushlen;

  check_no_tls_errors();
  // A flush cut short by its allowance is followed by another.
  bool keep = more_may_follow && flushlen < *buf_flushlen;
  const bool whole_buffer = *buf_flushlen == buf->datalen && !zub_tls_get_forced_write_size(tls);
  // When the caller knows that more bytes are about to be added, a last
  // chunk with room left waits for them, and they leave in one record where
  // it would have made a small one of its own.
  const chunk_t *tail = buf->tail;
  const bool tail_may_wait =
      tail_held && tail && whole_buffer && CHUNK_REMAINING_CAPACITY(tail) > 0;
  if (keep && whole_buffer) {
    // A flush the allowance cuts short ends at the last chunk it can write
    // whole, rather than cutting the next into two records, when the rest
    // then goes in one more flush or waits with the tail.
    size_t whole = 0;
    for (const chunk_t *c = buf->head; c && whole + c->datalen <= flushlen; c = c->next)
      whole += c->datalen;
    if (whole && (buf->datalen - whole <= flushlen || tail_may_wait))
      flushlen = whole;
  }
  if (tail_may_wait && buf->datalen - flushlen <= tail->datalen) {
    *tail_held = tail->datalen;
    flushlen = buf->datalen - tail->datalen;
    keep = false;
  }
  // The records of one flush reach the socket together, after what an
  // earlier flush left unsent; while that still waits, nothing new is made.
  const int held = zub_tls_begin_collecting_writes(tls);
  if (held < 0)
    return held;
  size_t flushed = 0;
  int result = 0;
  // Even with nothing to flush, the library may hold an interrupted record
  // that a zero-length call finishes.
  for (;;) {
    // An empty chunk can sit in front of queued data; write from the first
    // chunk that holds some, and buf_drain releases the empty ones with it.
    const chunk_t *chunk = buf->head;
    while (chunk && !chunk->datalen)
      chunk = chunk->next;
    size_t sz = chunk ? (flushlen < chunk->datalen ? flushlen : chunk->datalen) : 0;
    const size_t forced = zub_tls_get_forced_write_size(tls);
    if (forced > sz)
      sz = forced;
    if (chunk)
      zub_require(sz <= chunk->datalen);
    else
      zub_require(sz == 0);

    // The record that ends the flush goes straight out behind the held
    // ones, in the same send, without a copy into the writer.
    if (sz && sz >= flushlen && sz <= SSL3_RT_MAX_PLAIN_LENGTH && !keep)
      zub_tls_stop_collecting_writes(tls);
    const int r = zub_tls_write(tls, chunk ? chunk->data : nullptr, sz);
    if (r < 0) {
      result = r;
      break;
    }
    *buf_flushlen = *buf_flushlen > size_t(r) ? *buf_flushlen - size_t(r) : 0;
    buf_drain(buf, size_t(r));
    log_debug(LD_NET, "flushed %d bytes, %d ready to flush, %d remain.", r, int(*buf_flushlen),
              int(buf_datalen(buf)));
    flushlen = flushlen > size_t(r) ? flushlen - size_t(r) : 0;
    flushed += size_t(r);
    if (flushlen == 0 || r == 0)
      break;
  }
  // A failed write ends the connection: what was collected is not sent.
  if (result < 0 && result != ZUB_TLS_WANT_WRITE && result != ZUB_TLS_WANT_READ) {
    zub_tls_stop_collecting_writes(tls);
    return result;
  }
  // Records the socket does not take now wait in order, and the flush
  // reports want-write as a write that met a full socket does; a failed
  // send outranks waiting.
  const int sent = keep && result >= 0 ? zub_tls_keep_collected_writes(tls)
                                        : zub_tls_send_collected_writes(tls);
  if (sent < 0 && sent != ZUB_TLS_WANT_WRITE)
    return sent;
  if (result < 0)
    return result;
  if (sent < 0)
    return sent;
  zub_require(flushed < INT_MAX);
  return int(flushed);
}

}  // namespace

int buf_flush_to_tls(buf_t *buf, zub_tls_t *tls, size_t flushlen, size_t *buf_flushlen)
{
  return flush_to_tls(buf, tls, flushlen, buf_flushlen, false, nullptr);
}

int buf_flush_to_tls_with_more(buf_t *buf, zub_tls_t *tls, size_t flushlen,
                               size_t *buf_flushlen, size_t *tail_held)
{
  return flush_to_tls(buf, tls, flushlen, buf_flushlen, true, tail_held);
}
