#pragma once
// PADDING_NEGOTIATE cell body: a request to start or stop link padding, with
// the range of inactivity timeouts to use. Always 6 bytes.

#include "ext/quendle/quendle.h"

typedef struct channelpadding_negotiate_st {
  uint8_t version;       // always 0
  uint8_t command;       // 1 stop, 2 start
  uint16_t ito_low_ms;   // inactivity timeout range, milliseconds
  uint16_t ito_high_ms;
  uint8_t quendle_error_code_;
} channelpadding_negotiate_t;

// Returns a new body with command 2 (start); the caller frees it.
channelpadding_negotiate_t *channelpadding_negotiate_new(void);
void channelpadding_negotiate_free_(channelpadding_negotiate_t *obj);
#define channelpadding_negotiate_free(p) FREE_AND_NULL(channelpadding_negotiate_free_, (p))
// Null when the body can be encoded, else why not.
const char *channelpadding_negotiate_check(const channelpadding_negotiate_t *obj);
// 6, or -1 when the check fails.
ssize_t channelpadding_negotiate_encoded_len(const channelpadding_negotiate_t *obj);
// Returns nonzero when an accessor had refused something; clears that.
int channelpadding_negotiate_clear_errors(channelpadding_negotiate_t *obj);
// Bytes written, -1 when the check fails, -2 when `avail` is too small.
[[nodiscard]] ssize_t channelpadding_negotiate_encode(uint8_t *output, size_t avail,
                                                      const channelpadding_negotiate_t *obj);
// Bytes consumed (6), -1 invalid, -2 truncated; *output owns the result or
// is null.
[[nodiscard]] ssize_t channelpadding_negotiate_parse(channelpadding_negotiate_t **output,
                                                     const uint8_t *input, size_t len_in);

QUENDLE_FIELD_IN(channelpadding_negotiate, version, uint8_t, 0)
QUENDLE_FIELD_IN(channelpadding_negotiate, command, uint8_t, 1, 2)
QUENDLE_FIELD(channelpadding_negotiate, ito_low_ms, uint16_t)
QUENDLE_FIELD(channelpadding_negotiate, ito_high_ms, uint16_t)
