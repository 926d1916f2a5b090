#pragma once
// Moving bytes between a byte queue and a TLS connection without an
// intermediate copy: decrypted bytes land in the free room of the tail
// chunk, writes go straight from the head chunk.

#include <cstddef>

struct buf_t;
struct zub_tls_t;

// Reads up to at_most decrypted bytes into buf. Returns the count added (0
// when at_most is 0), a negative ZUB_TLS_* code when nothing was added, or
// -1 when buf is too full. A condition met after bytes were added is
// reported by the next call.
int buf_read_from_tls(buf_t *buf, zub_tls_t *tls, size_t at_most);
// Writes up to flushlen of the *buf_flushlen bytes ready at the front of buf,
// removing what was written and lowering *buf_flushlen to match. Returns the
// count, or a negative ZUB_TLS_* code; an interrupted write is repeated with
// its length by the next call, even when flushlen is 0.
int buf_flush_to_tls(buf_t *buf, zub_tls_t *tls, size_t flushlen, size_t *buf_flushlen);
// The same for a connection that flushes again as soon as it may write,
// while flushable bytes remain: the records of a flush that leaves some
// wait for the next flushes while they are few (zub_tls_keep_collected_writes),
// and leave in one send with theirs; such a flush ends at a chunk's end
// when it can write one whole and the rest fits one more allowance. With
// tail_held, for bytes about to be added: the last chunk, when it has room
// and nothing but it would be left, is left for them, and its length is
// stored there (else 0); a flush cut short then ends at a chunk's end
// whatever the rest. The caller sees that a held tail is flushed before the
// loop waits again.
int buf_flush_to_tls_with_more(buf_t *buf, zub_tls_t *tls, size_t flushlen,
                               size_t *buf_flushlen, size_t *tail_held = nullptr);
