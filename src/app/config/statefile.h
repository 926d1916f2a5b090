#pragma once
// The persistent state file: what must survive a restart but is not
// configuration. It uses the configuration engine with its own table, keeps
// the lines it does not know and is written back minimally. Each section's
// owner copies its data in before a save and reads it after a load.
// Main thread only.

#include <cstdint>
#include <ctime>

#include "app/config/confparse.h"

struct smartlist_t;
struct config_line_t;

#define OR_STATE_MAGIC 0x57A73F57u

struct or_state_t {
  uint32_t magic_;
  // When the file must next be written; the largest time means never.
  time_t next_write;
  time_t LastWritten;

  time_t AccountingIntervalStart;
  uint64_t AccountingBytesReadInInterval;
  uint64_t AccountingBytesWrittenInInterval;
  int AccountingSecondsActive;
  int AccountingSecondsToReachSoftLimit;
  time_t AccountingSoftLimitHitAt;
  uint64_t AccountingBytesAtSoftLimit;
  uint64_t AccountingExpectedUsage;

  config_line_t *EntryGuards;
  config_line_t *Guard;
  config_line_t *TransportProxies;
  config_line_t *HidServRevCounter;

  time_t BWHistoryReadEnds;
  int BWHistoryReadInterval;
  smartlist_t *BWHistoryReadValues;
  smartlist_t *BWHistoryReadMaxima;
  time_t BWHistoryWriteEnds;
  int BWHistoryWriteInterval;
  smartlist_t *BWHistoryWriteValues;
  smartlist_t *BWHistoryWriteMaxima;
  time_t BWHistoryDirReadEnds;
  int BWHistoryDirReadInterval;
  smartlist_t *BWHistoryDirReadValues;
  smartlist_t *BWHistoryDirReadMaxima;
  time_t BWHistoryDirWriteEnds;
  int BWHistoryDirWriteInterval;
  smartlist_t *BWHistoryDirWriteValues;
  smartlist_t *BWHistoryDirWriteMaxima;

  config_line_t *BuildtimeHistogram;
  int TotalBuildTimes;
  int CircuitBuildAbandonedCount;

  char *ZubVersion;
  config_line_t *ExtraLines;
  time_t LastRotatedOnionKey;
};

extern const config_format_t state_format;

// Loads `state` from the data directory, moving a broken copy aside and
// starting from defaults in its place. 0, or -1 when the file cannot be
// read or is not a file.
int or_state_load(void);
// Writes the file when `now` has reached the next write time. 0 when nothing
// was due or the write succeeded; -1 when it failed (retried later).
int or_state_save(time_t now);
// Asks for a write no later than `when`.
void or_state_mark_dirty(or_state_t *state, time_t when);
// The loaded record; fatal when none is loaded.
or_state_t *get_or_state(void);
int or_state_loaded(void);
int did_last_state_file_write_fail(void);
void or_state_free_all(void);
// 0, or -1 with an owned message in *msg.
int or_state_validate(or_state_t *state, char **msg);

// Records where server transport `transport` listens.
void save_transport_to_state(const char *transport, const struct zub_addr_t *addr,
                             uint16_t port);
// An owned "address:port": where server transport `transport` should listen.
[[nodiscard]] char *get_stored_bindaddr_for_server_transport(const char *transport);
