#pragma once
// The retry state of one document download, embedded by value in its owner.

#include <cstdint>

enum download_schedule_t : uint8_t {
  DL_SCHED_GENERIC = 0,
  DL_SCHED_CONSENSUS = 1,
  DL_SCHED_BRIDGE = 2,
};

enum download_want_authority_t : uint8_t {
  DL_WANT_ANY_DIRSERVER = 0,
  DL_WANT_AUTHORITY = 1,
};

enum download_schedule_increment_t : uint8_t {
  DL_SCHED_INCREMENT_FAILURE = 0,
  DL_SCHED_INCREMENT_ATTEMPT = 1,
};

// A counter at this value marks the download impossible.
#define IMPOSSIBLE_TO_DOWNLOAD 255

struct download_status_t {
  int64_t next_attempt_at;  // 0: not yet initialised; INT64_MAX: never
  uint8_t n_download_failures;
  uint8_t n_download_attempts;
  download_schedule_t schedule;
  unsigned int want_authority : 1;  // download_want_authority_t
  unsigned int increment_on : 1;    // download_schedule_increment_t
  uint8_t last_backoff_position;
  int last_delay_used;
};
