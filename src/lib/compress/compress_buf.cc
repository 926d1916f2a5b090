// Streaming compressed or decompressed output straight into buffer chunks.
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

int buf_add_compress(buf_t *buf, zub_compress_state_t *state, const char *data, size_t data_len,
                     const int done)
{
  bool over = false;
  do {
    if (!buf->tail || !CHUNK_REMAINING_CAPACITY(buf->tail))
      buf_add_chunk_with_capacity(buf, data_len / 4, 1);
    chunk_t *tail = buf->tail;
    char *next = CHUNK_WRITE_PTR(tail);
    const size_t old_avail = CHUNK_REMAINING_CAPACITY(tail);
    size_t avail = old_avail;
    const size_t old_data_len = data_len;
    bool need_new_chunk = false;

    switch (zub_compress_process(state, &next, &avail, &data, &data_len, done)) {
    case ZUB_COMPRESS_DONE:
      over = true;
      break;
    case ZUB_COMPRESS_ERROR:
      return -1;
    case ZUB_COMPRESS_OK:
      if (data_len == 0) {
        zub_expect(!done);
        over = true;
      }
      break;
    case ZUB_COMPRESS_BUFFER_FULL:
      if (avail) {
        // Room was left and nothing moved: the stream cannot go on (a
        // decoder told to finish a truncated stream), and more chunks would
        // never help.
        if (avail == old_avail && data_len == old_data_len) {
          log_warn(LD_GENERAL, "Compressed stream cannot make progress; "
                               "it is truncated or corrupt.");
          return -1;
        }
        need_new_chunk = true;
      }
      if (data_len == 0 && !done)
        over = true;
      break;
    }
    const size_t written = old_avail - avail;
    buf->datalen += written;
    tail->datalen += written;
    if (need_new_chunk)
      buf_add_chunk_with_capacity(buf, data_len / 4, 1);
  } while (!over);
  return 0;
}
