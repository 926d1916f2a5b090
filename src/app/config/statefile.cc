#include "app/config/statefile.h"

#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile_internal.h"
#include "app/config/transport_config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/main_periodic.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuitstats.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

constexpr time_t TIME_NEVER = std::numeric_limits<time_t>::max();

#define V(member, T, init) CONFIG_VAR_ETYPE(or_state_t, #member, T, member, init)
#define VAR(name, T, member, init) CONFIG_VAR_ETYPE(or_state_t, name, T, member, init)

constexpr config_abbrev_t state_abbrevs_[] = {
    {"AccountingBytesReadInterval", "AccountingBytesReadInInterval", 0, 0},
    {"HelperNode", "EntryGuard", 0, 0},
    {"HelperNodeDownSince", "EntryGuardDownSince", 0, 0},
    {"HelperNodeUnlistedSince", "EntryGuardUnlistedSince", 0, 0},
    {"EntryNode", "EntryGuard", 0, 0},
    {"EntryNodeDownSince", "EntryGuardDownSince", 0, 0},
    {"EntryNodeUnlistedSince", "EntryGuardUnlistedSince", 0, 0},
    {nullptr, nullptr, 0, 0},
};

constexpr config_var_t state_vars_[] = {
    V(AccountingBytesReadInInterval, MEMUNIT, nullptr),
    V(AccountingBytesWrittenInInterval, MEMUNIT, nullptr),
    V(AccountingExpectedUsage, MEMUNIT, nullptr),
    V(AccountingIntervalStart, ISOTIME, nullptr),
    V(AccountingSecondsActive, INTERVAL, nullptr),
    V(AccountingSecondsToReachSoftLimit, INTERVAL, nullptr),
    V(AccountingSoftLimitHitAt, ISOTIME, nullptr),
    V(AccountingBytesAtSoftLimit, MEMUNIT, nullptr),

    VAR("EntryGuard", LINELIST_S, EntryGuards, nullptr),
    VAR("EntryGuardDownSince", LINELIST_S, EntryGuards, nullptr),
    VAR("EntryGuardUnlistedSince", LINELIST_S, EntryGuards, nullptr),
    VAR("EntryGuardAddedBy", LINELIST_S, EntryGuards, nullptr),
    VAR("EntryGuardPathBias", LINELIST_S, EntryGuards, nullptr),
    VAR("EntryGuardPathUseBias", LINELIST_S, EntryGuards, nullptr),
    V(EntryGuards, LINELIST_V, nullptr),

    VAR("TransportProxy", LINELIST_S, TransportProxies, nullptr),
    V(TransportProxies, LINELIST_V, nullptr),

    V(HidServRevCounter, LINELIST, nullptr),

    V(BWHistoryReadEnds, ISOTIME, nullptr),
    V(BWHistoryReadInterval, UINT, "900"),
    V(BWHistoryReadValues, CSV, ""),
    V(BWHistoryReadMaxima, CSV, ""),
    V(BWHistoryWriteEnds, ISOTIME, nullptr),
    V(BWHistoryWriteInterval, UINT, "900"),
    V(BWHistoryWriteValues, CSV, ""),
    V(BWHistoryWriteMaxima, CSV, ""),
    V(BWHistoryDirReadEnds, ISOTIME, nullptr),
    V(BWHistoryDirReadInterval, UINT, "900"),
    V(BWHistoryDirReadValues, CSV, ""),
    V(BWHistoryDirReadMaxima, CSV, ""),
    V(BWHistoryDirWriteEnds, ISOTIME, nullptr),
    V(BWHistoryDirWriteInterval, UINT, "900"),
    V(BWHistoryDirWriteValues, CSV, ""),
    V(BWHistoryDirWriteMaxima, CSV, ""),

    V(Guard, LINELIST, nullptr),

    V(ZubVersion, STRING, nullptr),
    V(LastRotatedOnionKey, ISOTIME, nullptr),
    V(LastWritten, ISOTIME, nullptr),

    V(TotalBuildTimes, UINT, nullptr),
    V(CircuitBuildAbandonedCount, UINT, "0"),
    VAR("CircuitBuildTimeBin", LINELIST_S, BuildtimeHistogram, nullptr),
    VAR("BuildtimeHistogram", LINELIST_V, BuildtimeHistogram, nullptr),
    CONFIG_VAR_END,
};

constexpr config_var_t state_extra_var = V(ExtraLines, LINELIST, nullptr);

#undef V
#undef VAR

int or_state_validate_cb(void *old_state, void *state, void *default_state, int from_setconf,
                         char **msg)
{
  (void)old_state;
  (void)default_state;
  (void)from_setconf;
  return or_state_validate(static_cast<or_state_t *>(state), msg);
}

or_state_t *global_state = nullptr;
int last_state_file_write_failed = 0;

char *state_fname(void)
{
  return get_datadir_fname("state");
}

or_state_t *or_state_new(void)
{
  auto *s = static_cast<or_state_t *>(config_new(&state_format));
  config_init(&state_format, s);
  return s;
}

void or_state_free_(or_state_t *state)
{
  if (state)
    config_free_(&state_format, state);
}

// The value of the first TransportProxy line for `transport`, or null. A
// line that is not two words is skipped: stopping there would make every
// later transport look new and add a line at each start.
config_line_t *find_transport_line(const or_state_t *state, const char *transport)
{
  for (config_line_t *line = state->TransportProxies; line; line = line->next) {
    smartlist_t *words = smartlist_new();
    smartlist_split_string(words, line->value, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    const bool match = smartlist_len(words) == 2 &&
                       !strcmp(static_cast<const char *>(smartlist_get(words, 0)), transport);
    SMARTLIST_FOREACH(words, char *, w, zub_free(w));
    smartlist_free(words);
    if (match)
      return line;
  }
  return nullptr;
}

// The text after "transport " in a stored line, or null.
const char *stored_address(const config_line_t *line, const char *transport)
{
  const size_t n = strlen(transport);
  if (strncmp(line->value, transport, n) || line->value[n] != ' ')
    return nullptr;
  return line->value + n + 1;
}

int validate_transports(const or_state_t *state)
{
  int broken = 0;
  for (const config_line_t *line = state->TransportProxies; line; line = line->next) {
    smartlist_t *words = smartlist_new();
    smartlist_split_string(words, line->value, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
    if (smartlist_len(words) != 2) {
      log_warn(LD_CONFIG, "state: Not enough arguments in TransportProxy line.");
      broken = 1;
    } else {
      zub_addr_t addr;
      uint16_t port = 0;
      if (zub_addr_port_parse(LOG_WARN, static_cast<const char *>(smartlist_get(words, 1)),
                              &addr, &port, 0) < 0) {
        log_warn(LD_CONFIG, "state: Could not parse addrport.");
        broken = 1;
      } else if (!port) {
        log_warn(LD_CONFIG, "state: Transport line did not contain port.");
        broken = 1;
      }
    }
    SMARTLIST_FOREACH(words, char *, w, zub_free(w));
    smartlist_free(words);
  }
  if (broken)
    log_warn(LD_CONFIG, "state: State file seems to be broken.");
  return 0;
}

// Installs `new_state`, freeing the previous record, and hands it to the
// section owners. -1 when one of them could not read its section.
int or_state_set(or_state_t *new_state)
{
  char *err = nullptr;
  int ret = 0;
  zub_require(new_state);
  if (global_state != new_state)
    or_state_free_(global_state);
  global_state = new_state;
  if (entry_guards_parse_state(global_state, 1, &err) < 0) {
    log_warn(LD_GENERAL, "%s", err ? err : "");
    zub_free(err);
    err = nullptr;
    ret = -1;
  }
  if (rep_hist_load_state(global_state, &err) < 0) {
    log_warn(LD_GENERAL, "Unparseable bandwidth history state: %s", err ? err : "");
    zub_free(err);
    err = nullptr;
    ret = -1;
  }
  if (circuit_build_times_parse_state(get_circuit_build_times_mutable(), global_state) < 0)
    ret = -1;
  return ret;
}

}  // namespace

const config_format_t state_format = {
    sizeof(or_state_t),
    OR_STATE_MAGIC,
    offsetof(or_state_t, magic_),
    state_abbrevs_,
    nullptr,
    state_vars_,
    or_state_validate_cb,
    &state_extra_var,
};

int or_state_validate(or_state_t *state, char **msg)
{
  if (entry_guards_parse_state(state, 0, msg) < 0)
    return -1;
  return validate_transports(state);
}

void or_state_save_broken(const char *fname)
{
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    snprintf(buf, sizeof(buf), "%s.%d", fname, i);
    if (file_status(buf) == FN_NOENT) {
      log_warn(LD_BUG,
               "Unable to parse state in \"%s\". Moving it aside to \"%s\".  This could be a "
               "bug in Zub; please tell the developers.",
               fname, buf);
      if (zub_rename(fname, buf) < 0)
        log_warn(LD_BUG,
                 "Weirdly, I couldn't even move the state aside. The OS gave an error of %s",
                 strerror(errno));
      return;
    }
  }
  log_warn(LD_BUG,
           "Unable to parse state in \"%s\"; too many saved bad state files to move aside. "
           "Discarding the old state file.",
           fname);
  if (zub_unlink(fname) < 0)
    log_warn(LD_FS, "Also couldn't discard old state file \"%s\" because unlink() failed: %s",
             fname, strerror(errno));
}

int or_state_load(void)
{
  char *fname = state_fname();
  char *contents = nullptr;
  or_state_t *new_state = nullptr;
  char *errmsg = nullptr;
  int r = -1;
  int badstate = 0;

  switch (file_status(fname)) {
    case FN_FILE:
      contents = read_file_to_str(fname, 0, nullptr);
      if (!contents) {
        log_warn(LD_FS, "Unable to read state file \"%s\"", fname);
        goto done;
      }
      break;
    case FN_NOENT:
    case FN_EMPTY:
      break;
    default:
      log_warn(LD_GENERAL, "State file \"%s\" is not a file? Failing.", fname);
      goto done;
  }

  new_state = or_state_new();
  if (contents) {
    config_line_t *lines = nullptr;
    // A syntax error is what a torn write leaves: broken state like any
    // other, never a reason to refuse to start.
    if (config_get_lines(contents, &lines, 0) < 0) {
      badstate = 1;
    } else {
      if (config_assign(&state_format, new_state, lines, 0, &errmsg) < 0)
        badstate = 1;
      config_free_lines(lines);
    }
    if (errmsg) {
      log_warn(LD_GENERAL, "%s", errmsg);
      zub_free(errmsg);
      errmsg = nullptr;
    }
  }
  if (!badstate && or_state_validate(new_state, &errmsg) < 0)
    badstate = 1;
  if (errmsg) {
    log_warn(LD_GENERAL, "%s", errmsg);
    zub_free(errmsg);
    errmsg = nullptr;
  }

  if (badstate && !contents) {
    log_warn(LD_BUG,
             "Uh oh.  We couldn't even validate our own default state. This is a bug in Zub.");
    or_state_free_(new_state);
    goto done;
  } else if (badstate && contents) {
    or_state_save_broken(fname);
    zub_free(contents);
    contents = nullptr;
    or_state_free_(new_state);
    new_state = or_state_new();
  } else if (contents) {
    log_info(LD_GENERAL, "Loaded state from \"%s\"", fname);
    const time_t now = time(nullptr);
    if (now < new_state->LastWritten) {
      control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
      clock_skew_warning(nullptr, static_cast<long>(new_state->LastWritten - now), 1,
                         LD_GENERAL, "local state file", fname);
    }
  } else {
    log_info(LD_GENERAL, "Initialized state");
  }

  if (or_state_set(new_state) < 0)
    or_state_save_broken(fname);
  new_state = nullptr;
  if (!contents) {
    global_state->next_write = 0;
    or_state_save(time(nullptr));
  }
  r = 0;

done:
  zub_free(fname);
  zub_free(contents);
  return r;
}

int or_state_save(time_t now)
{
  zub_require(global_state);
  if (global_state->next_write > now)
    return 0;

  entry_guards_update_state(global_state);
  rep_hist_update_state(global_state);
  circuit_build_times_update_state(get_circuit_build_times(), global_state);
  if (accounting_is_enabled(get_options()))
    accounting_run_housekeeping(now);

  global_state->LastWritten = now;
  zub_free(global_state->ZubVersion);
  zub_asprintf(&global_state->ZubVersion, "Zub %s", get_version());

  char *body = config_dump(&state_format, nullptr, global_state, 1, 0);
  char tbuf[ISO_TIME_LEN + 1];
  format_local_iso_time(tbuf, now);
  std::string text = std::string("# Zub state file last generated on ") + tbuf +
                     " local time\n"
                     "# Other times below are in UTC\n"
                     "# You *do not* need to edit this file.\n\n" +
                     body;
  zub_free(body);

  char *fname = state_fname();
  if (write_str_to_file(fname, text.c_str(), 0) < 0) {
    log_warn(LD_FS, "Unable to write state to file \"%s\"; will try again later", fname);
    last_state_file_write_failed = 1;
    zub_free(fname);
    global_state->next_write = now + 3600;
    return -1;
  }
  last_state_file_write_failed = 0;
  log_info(LD_GENERAL, "Saved state to \"%s\"", fname);
  zub_free(fname);
  // A relay checkpoints its state; a client writes only when marked dirty.
  global_state->next_write = server_mode(get_options()) ? now + 12 * 60 * 60 : TIME_NEVER;
  return 0;
}

void or_state_mark_dirty(or_state_t *state, time_t when)
{
  if (state->next_write > when) {
    state->next_write = when;
    reschedule_or_state_save();
  }
}

or_state_t *get_or_state(void)
{
  zub_require(global_state);
  return global_state;
}

int or_state_loaded(void)
{
  return global_state != nullptr;
}

int did_last_state_file_write_fail(void)
{
  return last_state_file_write_failed;
}

void or_state_free_all(void)
{
  or_state_free_(global_state);
  global_state = nullptr;
}

void save_transport_to_state(const char *transport, const zub_addr_t *addr, uint16_t port)
{
  or_state_t *state = get_or_state();
  char *addrport = zub_strdup(fmt_addrport(addr, port));
  config_line_t *line = find_transport_line(state, transport);
  if (line) {
    const char *stored = stored_address(line, transport);
    if (stored && !strcmp(stored, addrport)) {
      log_info(LD_CONFIG, "Transport seems to have spawned on its usual address:port.");
      zub_free(addrport);
      return;
    }
    log_info(LD_CONFIG,
             "Transport seems to have spawned on different address:port. Let's update the "
             "state file with the new address:port");
    zub_free(line->value);
  } else {
    log_info(LD_CONFIG,
             "It's the first time we see this transport. Let's save its address:port");
    config_line_t **next = &state->TransportProxies;
    while (*next)
      next = &(*next)->next;
    line = static_cast<config_line_t *>(zub_malloc_zero(sizeof(config_line_t)));
    line->key = zub_strdup("TransportProxy");
    *next = line;
  }
  zub_asprintf(&line->value, "%s %s", transport, addrport);
  zub_free(addrport);
  if (!get_options()->AvoidDiskWrites)
    or_state_mark_dirty(state, time(nullptr));
}

char *get_stored_bindaddr_for_server_transport(const char *transport)
{
  if (char *conf = get_transport_bindaddr_from_config(transport))
    return conf;
  if (or_state_loaded()) {
    const config_line_t *line = find_transport_line(get_or_state(), transport);
    if (line) {
      if (const char *stored = stored_address(line, transport))
        return zub_strdup(stored);
    }
  }
  char *r = nullptr;
  zub_asprintf(&r, "%s:%s", "0.0.0.0", "0");
  return r;
}

namespace statefile_testing {

void set_state(or_state_t *state)
{
  or_state_free_(global_state);
  global_state = state;
}

or_state_t *new_default_state(void)
{
  return or_state_new();
}

}  // namespace statefile_testing
