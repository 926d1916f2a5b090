#pragma once
// Byte queues: data is appended at the tail and consumed from the head, held
// in a singly linked list of separately allocated chunks, so appending never
// moves queued bytes and draining frees memory chunk by chunk. Every chunk
// remembers when it was added, so the age of the oldest queued byte is known.
//
// The records are visible because the socket, TLS and compression layers
// write straight into the tail chunk: they write at CHUNK_WRITE_PTR, at most
// CHUNK_REMAINING_CAPACITY bytes, and then add what they wrote to both the
// chunk's and the buffer's `datalen`. Buffers carry no lock.

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/malloc/malloc.h"

constexpr uint32_t BUFFER_MAGIC = 0xB0FFF312u;

struct chunk_t {
  chunk_t *next;          // toward the tail, or null
  size_t datalen;         // bytes of data held
  size_t memlen;          // bytes of storage in mem
  size_t DBG_alloc;       // size of the allocation; checked on release
  char *data;             // read position, inside mem
  uint32_t inserted_time; // coarse monotonic stamp taken when added
  char mem[];             // memlen bytes of storage, then a 4-byte zero trailer
};

struct buf_t {
  uint32_t magic;            // BUFFER_MAGIC while alive
  size_t datalen;            // sum of the chunks' datalen
  size_t default_chunk_size; // allocation size for small requests
  chunk_t *head;             // oldest data, or null
  chunk_t *tail;             // where data is appended, or null
};

// Bytes of a chunk allocation that are not storage: the header and the
// trailer that follows the storage.
constexpr size_t CHUNK_HEADER_LEN = offsetof(chunk_t, mem);
constexpr size_t CHUNK_OVERHEAD = CHUNK_HEADER_LEN + sizeof(uint32_t);
static_assert(CHUNK_OVERHEAD == 48, "chunk sizing assumes 48 bytes of overhead");

constexpr size_t CHUNK_ALLOC_SIZE(size_t memlen) { return memlen + CHUNK_OVERHEAD; }
// Largest chunk a capped addition allocates.
constexpr size_t MAX_CHUNK_ALLOC = 65536;

inline char *CHUNK_WRITE_PTR(chunk_t *chunk) { return chunk->data + chunk->datalen; }
inline size_t CHUNK_REMAINING_CAPACITY(const chunk_t *chunk)
{
  return size_t((chunk->mem + chunk->memlen) - (chunk->data + chunk->datalen));
}

// Allocation size (storage plus overhead) for a chunk that must hold `target`
// bytes: a power of two from 256 while that stays within 65536, else exact.
size_t buf_preferred_chunk_size(size_t target);

// New empty buffers; the caller owns them and releases them with buf_free().
[[nodiscard]] buf_t *buf_new(void);
[[nodiscard]] buf_t *buf_new_with_capacity(size_t size);
size_t buf_get_default_chunk_size(const buf_t *buf);
// Releases every chunk and the buffer; accepts null.
void buf_free_(buf_t *buf);
#define buf_free(b) FREE_AND_NULL(buf_free_, (b))
// Releases every chunk; the buffer stays usable and keeps its chunk size.
void buf_clear(buf_t *buf);

size_t buf_datalen(const buf_t *buf);
// Bytes allocated for this buffer's chunks, overhead included.
size_t buf_allocation(const buf_t *buf);
// Free room in the tail chunk; 0 without chunks.
size_t buf_slack(const buf_t *buf);
// Chunk memory of every live buffer in the process.
size_t buf_get_total_allocation(void);
// Age, in coarse stamp units, of the oldest chunk; 0 without chunks.
uint32_t buf_get_oldest_chunk_timestamp(const buf_t *buf, uint32_t now);

// Appends an empty chunk able to hold `capacity` bytes (with `capped`, at
// most 65536 bytes are allocated) and returns it; the buffer owns it.
chunk_t *buf_add_chunk_with_capacity(buf_t *buf, size_t capacity, int capped);

// The general forms of buf_add and buf_drain below, which handle inline only
// the common case of bytes that fit the tail chunk or leave the head chunk
// data: a connection adds and drains a cell at a time.
int buf_add_(buf_t *buf, const void *string, size_t string_len);
void buf_drain_(buf_t *buf, size_t n);

// Longest copy made with one memcpy. Above this size the C library moves
// bytes with string instructions, which some processors run over ten times
// slower when the destination lies a few bytes past the source modulo the
// page size, as chunk storage often does; longer copies go in pieces.
constexpr size_t BUF_COPY_PIECE_MAX = 2048;

// Appends bytes. Returns the new length, or -1 (nothing added) when the
// length would reach INT_MAX.
inline int buf_add(buf_t *buf, const void *string, size_t string_len)
{
  chunk_t *tail = buf->tail;
  // No wrap: string_len is at most a chunk's capacity here.
  if (tail && string_len && string_len <= BUF_COPY_PIECE_MAX &&
      string_len <= CHUNK_REMAINING_CAPACITY(tail) && buf->datalen < size_t(INT_MAX) - string_len) {
    // The counts are stored before the copy, which could otherwise alias
    // them for the compiler and make it load them again after the call.
    char *dst = CHUNK_WRITE_PTR(tail);
    tail->datalen += string_len;
    const size_t len = buf->datalen + string_len;
    buf->datalen = len;
    memcpy(dst, string, string_len);
    return int(len);
  }
  return buf_add_(buf, string, string_len);
}
int buf_add_string(buf_t *buf, const char *string);
void buf_add_printf(buf_t *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
void buf_add_vprintf(buf_t *buf, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The general forms of buf_peek and buf_get_bytes below, which handle inline
// only bytes that lie in the head chunk.
void buf_peek_(const buf_t *buf, void *string, size_t string_len);
int buf_get_bytes_(buf_t *buf, void *string, size_t string_len);

// Copies the first string_len bytes (at most buf_datalen) without removing them.
inline void buf_peek(const buf_t *buf, void *string, size_t string_len)
{
  const chunk_t *head = buf->head;
  if (head && string && string_len && string_len <= BUF_COPY_PIECE_MAX && head->datalen >= string_len) {
    memcpy(string, head->data, string_len);
    return;
  }
  buf_peek_(buf, string, string_len);
}
// Removes the first n bytes (at most buf_datalen).
inline void buf_drain(buf_t *buf, size_t n)
{
  chunk_t *head = buf->head;
  if (head && head->datalen > n) {
    head->data += n;
    head->datalen -= n;
    buf->datalen -= n;
    return;
  }
  buf_drain_(buf, n);
}
// buf_peek, then buf_drain; returns the new length.
inline int buf_get_bytes(buf_t *buf, void *string, size_t string_len)
{
  chunk_t *head = buf->head;
  if (head && string && string_len && string_len <= BUF_COPY_PIECE_MAX && head->datalen > string_len) {
    char *src = head->data;
    head->data = src + string_len;
    head->datalen -= string_len;
    const size_t len = buf->datalen - string_len;
    buf->datalen = len;
    memcpy(string, src, string_len);
    return int(len);
  }
  return buf_get_bytes_(buf, string, string_len);
}
// The first n bytes where they lie, when the head chunk holds them all,
// else null; valid until the buffer next changes.
inline const char *buf_head_holding(const buf_t *buf, size_t n)
{
  const chunk_t *head = buf->head;
  return head && head->datalen >= n ? head->data : nullptr;
}
// New NUL-terminated copy of all data (the caller frees it); its length is
// stored through sz_out when given. The buffer is unchanged.
[[nodiscard]] char *buf_extract(const buf_t *buf, size_t *sz_out);

// Makes the first min(bytes, datalen) bytes contiguous in the head chunk and
// returns the head chunk's data and length (null and 0 when empty). The
// pointer is valid until the buffer next changes.
void buf_pullup(buf_t *buf, size_t bytes, const char **head_out, size_t *len_out);

// Copies up to *buf_flushlen bytes from buf_in to buf_out and lowers
// *buf_flushlen by that; returns the count, or -1 when buf_out would reach
// INT_MAX (neither buffer changes).
int buf_move_to_buf(buf_t *buf_out, buf_t *buf_in, size_t *buf_flushlen);
// Moves all data of buf_in (may be null) to the end of buf_out by relinking
// chunks; buf_in is left empty.
void buf_move_all(buf_t *buf_out, buf_t *buf_in);

// Offset of the first occurrence of the n bytes of s (n at least 1), or -1.
int buf_find_string_offset(const buf_t *buf, const char *s, size_t n);
// 1 when the data begins with cmd (at most 16 bytes), else 0.
int buf_peek_startswith(const buf_t *buf, const char *cmd);
// Removes the first line with its newline into data_out, NUL-terminated, and
// sets *data_len to its length: 1. No full line yet: 0. A line that does not
// fit *data_len with its NUL: *data_len is set to the room needed, nothing is
// removed, -1.
int buf_get_line(buf_t *buf, char *data_out, size_t *data_len);

// A new buffer with the same data and chunk layout; the caller owns it.
[[nodiscard]] buf_t *buf_copy(const buf_t *buf);
// Releases *output when set and stores a copy of input there; 0.
int buf_set_to_copy(buf_t **output, const buf_t *input);

// Checks every invariant of the buffer; a broken one ends the process.
void buf_assert_ok(const buf_t *buf);
