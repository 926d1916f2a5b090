/*
 * Keeps this authority's shared-random state in memory and mirrors it to a text file, so that a
 * restart in the middle of a protocol run can resume that run. The state in force and the file's
 * record are separate objects: changes go to the first, and saving rebuilds the second from it
 * before writing. sr_state_init loads or creates both and has to come first, because the calls
 * that change the state require one. After that, sr_state_update prepares the state for each
 * upcoming voting round; at the start of a run it turns the old reveals into a new value before
 * dropping the commits.
 */
#include "feature/dirauth/shared_random_state.h"

#include <bsd/string.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "app/config/confparse.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_hooks.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_internal.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

#define SR_DISK_STATE_MAGIC 0x98AB1254u
const char default_fname[] = "sr-state";

// The file's record for the configuration engine.
struct sr_disk_state_t {
  uint32_t magic_;
  int Version;
  char *ZubVersion;
  time_t ValidAfter;
  time_t ValidUntil;
  config_line_t *Commit;
  config_line_t *SharedRandValues;  // the previous and current value lines
  config_line_t *ExtraLines;        // unknown keys, written back as read
};

#define V(member, T, init) CONFIG_VAR_ETYPE(sr_disk_state_t, #member, T, member, init)
#define VAR(name, T, member, init) CONFIG_VAR_ETYPE(sr_disk_state_t, name, T, member, init)

const char dstate_prev_srv_key[] = "SharedRandPreviousValue";
const char dstate_cur_srv_key[] = "SharedRandCurrentValue";
const char dstate_commit_key[] = "Commit";

// Both value keys feed the one SharedRandValues list, so the loader has to look at each line's key
// to tell the previous value from the current one. A file without a Version line gets 0, which
// disk_state_validate refuses.
constexpr config_var_t state_vars[] = {
    V(Version, UINT, "0"),
    V(ZubVersion, STRING, nullptr),
    V(ValidAfter, ISOTIME, nullptr),
    V(ValidUntil, ISOTIME, nullptr),
    V(Commit, LINELIST, nullptr),
    V(SharedRandValues, LINELIST_V, nullptr),
    VAR("SharedRandPreviousValue", LINELIST_S, SharedRandValues, nullptr),
    VAR("SharedRandCurrentValue", LINELIST_S, SharedRandValues, nullptr),
    CONFIG_VAR_END,
};
constexpr config_var_t state_extra_var = VAR("__extra", LINELIST, ExtraLines, nullptr);

#undef V
#undef VAR

// Every record is acceptable to the engine; the loader judges it.
int disk_state_validate_cb(void *old_state, void *state, void *default_state, int from_setconf,
                           char **msg)
{
  (void)old_state;
  (void)state;
  (void)default_state;
  (void)from_setconf;
  (void)msg;
  return 0;
}

const config_format_t state_format = {
    sizeof(sr_disk_state_t),
    SR_DISK_STATE_MAGIC,
    offsetof(sr_disk_state_t, magic_),
    nullptr,
    nullptr,
    state_vars,
    disk_state_validate_cb,
    &state_extra_var,
};

// Both pointers are owned here, null until sr_state_init and null again after sr_state_free_all.
// The protocol reads the state; the record only catches up with it in disk_state_update.
sr_state_t *sr_state = nullptr;
sr_disk_state_t *sr_disk_state = nullptr;

time_t now_(void)
{
  return dirauth_now();
}

void disk_state_free(sr_disk_state_t *state)
{
  if (state)
    config_free_(&state_format, state);
}

// A record for `now`: the magic, our version, ValidAfter now and the end
// of the run; the rest at its defaults.
sr_disk_state_t *disk_state_new(time_t now)
{
  auto *new_state = static_cast<sr_disk_state_t *>(config_new(&state_format));
  config_init(&state_format, new_state);
  zub_asprintf(&new_state->ZubVersion, "Zub %s", get_version());
  new_state->ValidAfter = now;
  new_state->ValidUntil = get_state_valid_until_time(now);
  return new_state;
}

void state_free(sr_state_t *state)
{
  if (!state)
    return;
  zub_free(state->fname);
  digestmap_free(state->commits, [](void *c) { sr_commit_free_(static_cast<sr_commit_t *>(c)); });
  zub_free(state->previous_srv);
  zub_free(state->current_srv);
  zub_free(state);
}

// A state without commits or values. valid_after stays 0, so the first sr_state_update is not
// taken for a repeated one. The phase is that of `now`, so if the next round falls in the other
// phase, that update still sees a transition.
sr_state_t *state_new(const char *fname, time_t now)
{
  auto *new_state = zub_new_zero<sr_state_t>();
  new_state->fname = zub_strdup(fname);
  new_state->version = SR_PROTO_VERSION;
  new_state->commits = digestmap_new();
  new_state->phase = get_sr_protocol_phase(now);
  new_state->valid_until = get_state_valid_until_time(now);
  return new_state;
}

// Takes ownership of `state` and frees the one it replaces, so it must not be given the state
// already in force.
void state_set(sr_state_t *state)
{
  zub_require(state);
  if (sr_state)
    state_free(sr_state);
  sr_state = state;
}

void disk_state_set(sr_disk_state_t *state)
{
  zub_require(state);
  if (sr_disk_state)
    disk_state_free(sr_disk_state);
  sr_disk_state = state;
}

// Empties the record in place, keeping the object itself. The lists and the version text are freed
// first because the memset would otherwise lose the only pointers to them.
void disk_state_reset(void)
{
  config_free_lines(sr_disk_state->Commit);
  sr_disk_state->Commit = nullptr;
  config_free_lines(sr_disk_state->SharedRandValues);
  sr_disk_state->SharedRandValues = nullptr;
  config_free_lines(sr_disk_state->ExtraLines);
  sr_disk_state->ExtraLines = nullptr;
  zub_free(sr_disk_state->ZubVersion);
  memset(sr_disk_state, 0, sizeof(*sr_disk_state));
  // The memset also cleared the tag that state_format names as the mark of such a record, so it is
  // put back before the engine sees the record again.
  sr_disk_state->magic_ = SR_DISK_STATE_MAGIC;
}

// The value is written as the number of reveals, a space and the encoded value, the two arguments
// disk_state_parse_srv requires when it reads the line back.
config_line_t *srv_line(const char *key, const sr_srv_t *srv)
{
  char encoded[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(encoded, sizeof encoded, srv);
  auto *line = zub_new_zero<config_line_t>();
  line->key = zub_strdup(key);
  zub_asprintf(&line->value, "%lu %s", (unsigned long)srv->num_reveals, encoded);
  return line;
}

// Rebuilds the record from the state.
void disk_state_update(void)
{
  if (!sr_disk_state)
    return;
  // The unknown lines survive the clearing: they are written back.
  config_line_t *extra = sr_disk_state->ExtraLines;
  sr_disk_state->ExtraLines = nullptr;
  disk_state_reset();
  sr_disk_state->ExtraLines = extra;

  zub_asprintf(&sr_disk_state->ZubVersion, "Zub %s", get_version());
  sr_disk_state->Version = int(sr_state->version);
  sr_disk_state->ValidAfter = sr_state->valid_after;
  sr_disk_state->ValidUntil = sr_state->valid_until;

  // `next` points at the link the next line goes into. With a previous value, the current one is
  // chained behind it; without one, the current value becomes the head of the list. Lines are
  // allocated zeroed, so the last one already ends the list.
  config_line_t **next = &sr_disk_state->SharedRandValues;
  if (sr_state->previous_srv) {
    *next = srv_line(dstate_prev_srv_key, sr_state->previous_srv);
    next = &(*next)->next;
  }
  if (sr_state->current_srv)
    *next = srv_line(dstate_cur_srv_key, sr_state->current_srv);

  next = &sr_disk_state->Commit;
  DIGESTMAP_FOREACH (sr_state->commits, key, const sr_commit_t *, commit) {
    // An all-zero buffer means the reveal is not known yet. The line then ends after the commit,
    // with no trailing space: four fields without a reveal, five with one.
    const bool has_reveal = !zub_mem_is_zero(commit->encoded_reveal,
                                             sizeof(commit->encoded_reveal));
    auto *line = zub_new_zero<config_line_t>();
    line->key = zub_strdup(dstate_commit_key);
    zub_asprintf(&line->value, "%u %s %s %s%s%s", unsigned(SR_PROTO_VERSION),
                 crypto_digest_algorithm_get_name(commit->alg), sr_commit_get_rsa_fpr(commit),
                 commit->encoded_commit, has_reveal ? " " : "",
                 has_reveal ? commit->encoded_reveal : "");
    *next = line;
    next = &line->next;
  } MAP_FOREACH_END;
}

// Writes the record as it stands, so callers that changed the state run disk_state_update first.
// The path comes from sr_state, which must therefore be set whenever a record is. Without a record
// there is nothing to write, and that counts as success.
int disk_state_save_to_disk(void)
{
  if (!sr_disk_state)
    return 0;
  char *state = config_dump(&state_format, nullptr, sr_disk_state, 1, 0);
  char tbuf[ISO_TIME_LEN + 1];
  format_local_iso_time(tbuf, now_());
  char *content = nullptr;
  zub_asprintf(&content,
               "# Zub shared random state file last generated on %s local time\n"
               "# Other times below are in UTC\n"
               "# Please *do not* edit this file.\n\n%s",
               tbuf, state);
  zub_free(state);
  int ret = 0;
  // The whole file is replaced at once, readable by us alone: before the
  // reveal phase it holds our secret.
  if (write_str_to_file(sr_state->fname, content, 0) < 0) {
    log_warn(LD_FS, "SR: Unable to write SR state to file %s", sr_state->fname);
    ret = -1;
  } else {
    log_debug(LD_DIR, "SR: Saved state to file %s", sr_state->fname);
  }
  memwipe(content, 0, strlen(content));
  zub_free(content);
  return ret;
}

// Called after each change to the commits, the values or valid_after. A failed write is logged but
// not reported: the state in memory stays in force, and the next save writes everything again.
void state_save(void)
{
  disk_state_update();
  (void)disk_state_save_to_disk();
}

int is_phase_transition(sr_phase_t next_phase)
{
  return sr_state->phase != next_phase;
}

// The current slot is cleared before its value is handed over, so one value is never owned by both
// slots. sr_state_set_previous_srv frees the old previous value. Afterwards there is no current
// value until one is computed or set.
void state_rotate_srv(void)
{
  sr_srv_t *curr = sr_state->current_srv;
  sr_state->current_srv = nullptr;
  sr_state_set_previous_srv(curr);
  state_save();
}

// Without a certificate, or when no commit can be generated, the state simply stays without ours.
// sr_state_update tries again in a later commit round, but only while the state holds no commits
// at all. The state takes ownership of the new commit and saves it.
void add_our_commit(time_t valid_after)
{
  const authority_cert_t *cert = get_my_v3_authority_cert();
  if (!cert)
    return;
  if (sr_commit_t *our_commitment = sr_generate_our_commit(valid_after, cert))
    sr_state_add_commit(our_commitment);
}

// Starts the run whose first prepared round is `valid_after`. The new times are set before the
// commits are deleted because the deletion saves the state: the file then already describes the
// new run. Our own commit comes last, or it would be deleted with the old ones.
void new_protocol_run(time_t valid_after)
{
  ++sr_state->n_protocol_runs;
  sr_state->n_commit_rounds = 0;
  sr_state->n_reveal_rounds = 0;
  sr_state->valid_until = get_state_valid_until_time(valid_after);
  sr_state->valid_after = valid_after;
  sr_state_delete_commits();
  log_info(LD_DIR, "SR: Protocol run #%lu starting!", (unsigned long)sr_state->n_protocol_runs);
  add_our_commit(valid_after);
}

// Checks the record read from the file; 0, or -1 with a reason.
int disk_state_validate(const sr_disk_state_t *state, time_t now, const char *fname)
{
  if (state->Version != SR_PROTO_VERSION) {
    log_warn(LD_DIR, "SR: State file %s has version %d, which we do not use. Starting a fresh "
             "state.",
             fname, state->Version);
    return -1;
  }
  // A record whose ValidUntil equals `now` is still accepted; one second later it has expired. Its
  // commits would belong to a run that is over.
  if (state->ValidUntil < now) {
    log_info(LD_DIR, "SR: Disk state has expired. Ignoring it.");
    return -1;
  }
  if (state->ValidAfter >= state->ValidUntil) {
    log_info(LD_DIR, "SR: Disk state valid after/until times are invalid.");
    return -1;
  }
  return 0;
}

// The values of the record into `state`; 0 or -1.
int disk_state_parse_srv(sr_state_t *state, const sr_disk_state_t *disk_state)
{
  // Empty lines and other keys are skipped, but a value that does not parse rejects the whole
  // file. The values stored up to then belong to `state`, which the caller frees on failure.
  for (const config_line_t *line = disk_state->SharedRandValues; line; line = line->next) {
    if (!line->value || !line->value[0])
      continue;
    const bool is_previous = !strcasecmp(line->key, dstate_prev_srv_key);
    const bool is_current = !strcasecmp(line->key, dstate_cur_srv_key);
    if (!is_previous && !is_current)
      continue;
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, line->value, " ", SPLIT_SKIP_EMPTY, 0);
    sr_srv_t *srv = nullptr;
    if (smartlist_len(args) < 2)
      log_warn(LD_BUG, "SR: Too few arguments in shared random value. Line: %s",
               escaped(line->value));
    else
      srv = sr_parse_srv(args);
    SMARTLIST_FOREACH(args, char *, s, zub_free(s));
    smartlist_free(args);
    if (!srv) {
      log_warn(LD_DIR, "SR: Broken current SRV line in state %s", escaped(line->value));
      return -1;
    }
    sr_srv_t **slot = is_previous ? &state->previous_srv : &state->current_srv;
    // Each slot may be filled once. A second line with the same key makes the file ambiguous, so
    // it is refused rather than letting the last line win.
    if (*slot) {
      log_warn(LD_DIR, is_previous ? "SR: Second previous SRV value seen. Bad state"
                                   : "SR: Second current SRV value seen. Bad state");
      zub_free(srv);
      return -1;
    }
    *slot = srv;
  }
  return 0;
}

// Puts `commit` in `commits`, freeing one of the same authority it replaces.
void commits_put(digestmap_t *commits, sr_commit_t *commit)
{
  if (auto *saved =
          static_cast<sr_commit_t *>(digestmap_set(commits, commit->rsa_identity, commit))) {
    log_warn(LD_BUG, "SR: Commit from %s exists in our state while adding it: '%s'",
             sr_commit_get_rsa_fpr(commit), commit->encoded_commit);
    sr_commit_free(saved);
  }
}

int disk_state_parse_commits(sr_state_t *state, const sr_disk_state_t *disk_state)
{
  for (const config_line_t *line = disk_state->Commit; line; line = line->next) {
    if (strcasecmp(line->key, dstate_commit_key) || !line->value || !line->value[0]) {
      // The engine hands us only Commit lines with values.
      zub_bug_if_once(1);
      continue;
    }
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, line->value, " ", SPLIT_SKIP_EMPTY, 0);
    // A line this short fails the whole load, whereas one that has enough fields but is refused by
    // sr_parse_commit is only skipped below.
    if (smartlist_len(args) < 3) {
      log_warn(LD_BUG, "SR: Too few arguments in Commit Line: %s", escaped(line->value));
      SMARTLIST_FOREACH(args, char *, s, zub_free(s));
      smartlist_free(args);
      return -1;
    }
    sr_commit_t *commit = sr_parse_commit(args);
    SMARTLIST_FOREACH(args, char *, s, zub_free(s));
    smartlist_free(args);
    if (!commit)
      continue;
    // The flag is not written to the file, so it is set here: commits read back from our own state
    // count as valid.
    commit->valid = 1;
    // A second line of the same authority replaces the first.
    commits_put(state->commits, commit);
  }
  return 0;
}

// The state of the record, or null.
sr_state_t *disk_state_parse(const sr_disk_state_t *disk_state, const char *fname, time_t now)
{
  sr_state_t *new_state = state_new(fname, now);
  new_state->version = uint32_t(disk_state->Version);
  new_state->valid_until = disk_state->ValidUntil;
  new_state->valid_after = disk_state->ValidAfter;
  // The phase is not stored either. It follows from the saved valid_after and not from `now`, so a
  // phase boundary passed while we were down shows up as a transition in the next sr_state_update.
  new_state->phase = get_sr_protocol_phase(new_state->valid_after);
  if (disk_state_parse_srv(new_state, disk_state) < 0 ||
      disk_state_parse_commits(new_state, disk_state) < 0) {
    state_free(new_state);
    return nullptr;
  }
  return new_state;
}

// Reads the file into a state and record; 0, or -1 (logged why) when there
// is no usable file.
int disk_state_load_from_disk(const char *fname, time_t now)
{
  char *content = nullptr;
  size_t content_len = 0;
  switch (file_status(fname)) {
    case FN_NOENT:
      // No file is the normal case on a first start, so nothing is logged.
      return -1;
    case FN_FILE:
    case FN_EMPTY: {
      struct stat st;
      content = read_file_to_str(fname, 0, &st);
      if (content)
        content_len = size_t(st.st_size);
      break;
    }
    default:
      break;
  }
  if (!content) {
    // Unreadable or not a file at all: the next save replaces it.
    log_warn(LD_FS, "SR: Unable to read SR state file %s", fname);
    return -1;
  }

  int ret = -1;
  config_line_t *lines = nullptr;
  sr_disk_state_t *disk_state = nullptr;
  sr_state_t *parsed = nullptr;
  char *errmsg = nullptr;
  // A length mismatch means there is a NUL byte inside the file, and parsing would silently stop
  // there. An empty file passes this test with 0 on both sides, but its default Version of 0 is
  // refused later.
  if (strlen(content) != content_len || config_get_lines(content, &lines, 0) < 0) {
    log_warn(LD_DIR, "SR: State file %s is not readable as state lines. Starting a fresh state.",
             fname);
    goto done;
  }
  // Defaults, and ValidAfter now; a file without ValidUntil has expired.
  disk_state = static_cast<sr_disk_state_t *>(config_new(&state_format));
  config_init(&state_format, disk_state);
  disk_state->ValidAfter = now;
  if (config_assign(&state_format, disk_state, lines, 0, &errmsg) < 0) {
    log_warn(LD_DIR, "SR: Reading state error: %s", errmsg ? errmsg : "");
    goto done;
  }
  if (disk_state_validate(disk_state, now, fname) < 0)
    goto done;
  parsed = disk_state_parse(disk_state, fname, now);
  if (!parsed)
    goto done;
  // Both objects are put in force only after everything has parsed, so a failed load leaves the
  // previous ones untouched. `disk_state` is cleared below because the cleanup at `done` would
  // otherwise free the record now in use.
  state_set(parsed);
  disk_state_set(disk_state);
  disk_state = nullptr;
  log_info(LD_DIR, "SR: State loaded successfully from file %s", fname);
  ret = 0;
done:
  zub_free(errmsg);
  config_free_lines(lines);
  disk_state_free(disk_state);
  memwipe(content, 0, content_len);
  zub_free(content);
  return ret;
}

}  // namespace

const char *get_phase_str(sr_phase_t phase)
{
  switch (phase) {
    case SR_PHASE_COMMIT:
      return "commit";
    case SR_PHASE_REVEAL:
      return "reveal";
    default:
      return "unknown";
  }
}

sr_state_t *get_sr_state(void)
{
  return sr_state;
}

sr_phase_t get_sr_protocol_phase(time_t valid_after)
{
  // Rounds are counted from the epoch, so authorities with the same interval agree on the phase
  // without exchanging anything. With hourly voting the round is the UTC hour: 11:00 is round 11,
  // in the commit phase, and 12:00 is round 12, in the reveal phase.
  const time_t round = (valid_after / get_voting_interval()) % SR_PROTOCOL_RUN_ROUNDS;
  return round < SR_PHASE_ROUNDS ? SR_PHASE_COMMIT : SR_PHASE_REVEAL;
}

time_t get_state_valid_until_time(time_t now)
{
  const int voting_interval = get_voting_interval();
  const time_t current_round = (now / voting_interval) % SR_PROTOCOL_RUN_ROUNDS;
  // Counts the current round as well, since the sum below starts from that round's beginning. With
  // hourly voting at 13:20 UTC, the current round is 13 and 11 are left; 13:00 plus 11 hours gives
  // midnight, when the next run starts.
  const time_t rounds_left = SR_PROTOCOL_RUN_ROUNDS - current_round;
  const time_t valid_until = get_start_time_of_current_round() + rounds_left * voting_interval;
  char tbuf[ISO_TIME_LEN + 1];
  format_iso_time(tbuf, valid_until);
  log_debug(LD_DIR, "SR: Valid until time for state set to %s.", tbuf);
  return valid_until;
}

// May be called only while no state exists. `save_to_disk` decides whether a new state is written
// at once and whether a failure of that write is reported; on failure both objects are freed
// again. The update at the end saves as well, whatever the flag says, and its write errors are
// only logged.
int sr_state_init(int save_to_disk, int read_from_disk)
{
  zub_require(!sr_state);
  const time_t now = now_();
  char *fname = get_datadir_fname(default_fname);
  if (!read_from_disk || disk_state_load_from_disk(fname, now) < 0) {
    state_set(state_new(fname, now));
    disk_state_set(disk_state_new(now));
    if (save_to_disk && disk_state_save_to_disk() < 0) {
      zub_free(fname);
      sr_state_free_all();
      return -1;
    }
  }
  zub_free(fname);
  sr_state_update(voting_schedule_get_next_valid_after_time());
  return 0;
}

void sr_state_update(time_t valid_after)
{
  zub_require(sr_state);
  // Also covers a loaded state that was already prepared for this round. Going on would count the
  // round twice.
  if (valid_after <= sr_state->valid_after) {
    log_info(LD_DIR, "SR: Asked to update state twice. Ignoring.");
    return;
  }
  const sr_phase_t next_phase = get_sr_protocol_phase(valid_after);
  if (is_phase_transition(next_phase)) {
    if (next_phase == SR_PHASE_COMMIT) {
      // A new run: the reveals of the last one make the new value.
      state_rotate_srv();
      // The rotation comes first: it moves the old current value into the previous slot, where
      // storing the new one cannot free it. new_protocol_run has to follow, because it deletes the
      // commits whose reveals are used here.
      sr_compute_srv();
      new_protocol_run(valid_after);
    }
    // Set only now because sr_compute_srv works in the reveal phase only, and until this line the
    // state still says reveal.
    sr_state->phase = next_phase;
  } else if (sr_state->phase == SR_PHASE_COMMIT && digestmap_size(sr_state->commits) == 0) {
    // Typically just after start-up: take part in this run.
    add_our_commit(valid_after);
  }
  sr_state_set_valid_after(valid_after);

  if (sr_state->phase == SR_PHASE_COMMIT) {
    // Holds because the reveal counter is reset only by new_protocol_run, and the way from the
    // reveal phase to the commit phase always goes through it. The counters are not saved, so
    // after a restart they start from 0 again.
    zub_require(sr_state->n_reveal_rounds == 0);
    ++sr_state->n_commit_rounds;
  } else {
    ++sr_state->n_reveal_rounds;
  }
  char tbuf[ISO_TIME_LEN + 1];
  format_iso_time(tbuf, valid_after);
  log_info(LD_DIR,
           "SR: State prepared for upcoming voting period (%s). Upcoming phase is %s "
           "(counters: %d commit & %d reveal rounds).",
           tbuf, get_phase_str(sr_state->phase), int(sr_state->n_commit_rounds),
           int(sr_state->n_reveal_rounds));
}

sr_phase_t sr_state_get_phase(void)
{
  zub_require(sr_state);
  return sr_state->phase;
}

digestmap_t *sr_state_get_commits(void)
{
  zub_require(sr_state && sr_state->commits);
  return sr_state->commits;
}

// `rsa_identity` is the 20-byte binary digest, not its hex form. The result still belongs to the
// state, and is null when that authority has no commit.
sr_commit_t *sr_state_get_commit(const char *rsa_identity)
{
  zub_require(rsa_identity);
  return static_cast<sr_commit_t *>(digestmap_get(sr_state_get_commits(), rsa_identity));
}

// The state owns `commit` from here on. A commit already held for the same authority is freed, so
// pointers to it obtained earlier become invalid.
void sr_state_add_commit(sr_commit_t *commit)
{
  zub_require(commit);
  commits_put(sr_state_get_commits(), commit);
  state_save();
  log_debug(LD_DIR, "SR: Commit from %s has been added to our state.",
            sr_commit_get_rsa_fpr(commit));
}

// Fills in the reveal of a commit the state already holds and leaves its commit fields alone.
// Everything is copied, so `commit` remains the caller's. With the encoded text set, the save
// below writes the line with its reveal.
void sr_state_copy_reveal_info(sr_commit_t *saved_commit, const sr_commit_t *commit)
{
  zub_require(saved_commit && commit);
  saved_commit->reveal_ts = commit->reveal_ts;
  memcpy(saved_commit->random_number, commit->random_number, sizeof(saved_commit->random_number));
  strlcpy(saved_commit->encoded_reveal, commit->encoded_reveal,
          sizeof(saved_commit->encoded_reveal));
  state_save();
  log_debug(LD_DIR, "SR: Reveal value learned %s (for commit %s) from %s",
            saved_commit->encoded_reveal, saved_commit->encoded_commit,
            sr_commit_get_rsa_fpr(saved_commit));
}

void sr_state_delete_commits(void)
{
  DIGESTMAP_FOREACH (sr_state_get_commits(), key, sr_commit_t *, c) {
    sr_commit_free(c);
    MAP_DEL_CURRENT(key);
  } MAP_FOREACH_END;
  state_save();
}

// The value belongs to the state and is valid only until that slot is next set. Null means either
// no such value or no state yet, so this may be called before sr_state_init.
const sr_srv_t *sr_state_get_previous_srv(void)
{
  return sr_state ? sr_state->previous_srv : nullptr;
}

const sr_srv_t *sr_state_get_current_srv(void)
{
  return sr_state ? sr_state->current_srv : nullptr;
}

// Takes ownership of `srv`, or empties the slot when it is null. Since the old value is freed
// first, `srv` must not be the pointer already in this slot.
void sr_state_set_previous_srv(sr_srv_t *srv)
{
  zub_require(sr_state);
  zub_free(sr_state->previous_srv);
  sr_state->previous_srv = srv;
  state_save();
}

void sr_state_set_current_srv(sr_srv_t *srv)
{
  zub_require(sr_state);
  zub_free(sr_state->current_srv);
  sr_state->current_srv = srv;
  state_save();
}

void sr_state_clean_srvs(void)
{
  sr_state_set_previous_srv(nullptr);
  sr_state_set_current_srv(nullptr);
}

void sr_state_set_valid_after(time_t valid_after)
{
  zub_require(sr_state);
  sr_state->valid_after = valid_after;
  state_save();
}

// The freshness mark lives in memory only: it is not part of the record, so it is 0 again after a
// restart, and changing it needs no save.
void sr_state_set_fresh_srv(void)
{
  zub_require(sr_state);
  sr_state->is_srv_fresh = 1;
}

void sr_state_unset_fresh_srv(void)
{
  zub_require(sr_state);
  sr_state->is_srv_fresh = 0;
}

int sr_state_srv_is_fresh(void)
{
  return sr_state ? sr_state->is_srv_fresh : 0;
}

// Unlike state_save, this passes a write failure on to the caller. Having no state is not an
// error.
int sr_state_save(void)
{
  if (!sr_state)
    return 0;
  disk_state_update();
  return disk_state_save_to_disk();
}

// Does not save, so sr_state_save has to run before it if the latest changes are to be kept.
// Harmless when nothing is loaded, and sr_state_init may be called again afterwards.
void sr_state_free_all(void)
{
  state_free(sr_state);
  sr_state = nullptr;
  disk_state_free(sr_disk_state);
  sr_disk_state = nullptr;
}

int sr_state_is_initialized(void)
{
  return sr_state != nullptr;
}
