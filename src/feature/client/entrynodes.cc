#include "feature/client/entrynodes.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "lib/log/util_bug.h"

void circuit_guard_state_free_(circuit_guard_state_t *state)
{
  zub_free(state);
}

void entry_guard_cancel(circuit_guard_state_t **guard_state_p)
{
  if (guard_state_p)
    circuit_guard_state_free(*guard_state_p);
}

// Until guards are kept no guard is alive, so a circuit that depends on one
// can no longer succeed.
int entry_guard_could_succeed(const circuit_guard_state_t *guard_state)
{
  if (!get_options()->UseEntryGuards || !guard_state)
    return 1;
  return 0;
}

// Until guards are kept there is no selection, and no circuit waits on a
// guard that could be upgraded.
guard_selection_t *get_guard_selection_info(void)
{
  return nullptr;
}

int entry_guards_upgrade_waiting_circuits(guard_selection_t *, const smartlist_t *, smartlist_t *)
{
  return 0;
}

int should_apply_guardfraction(const networkstatus_t *ns)
{
  (void)ns;
  const or_options_t *options = get_options();
  if (options->UseGuardFraction != -1)
    return options->UseGuardFraction;
  // The consensus parameter "UseGuardFraction" (default 0) is read here
  // once consensus parameters can be looked up.
  return 0;
}

void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *guardfraction_bw,
                                       int orig_bandwidth, uint32_t guardfraction_percentage)
{
  zub_require(guardfraction_percentage <= 100);
  // In 64 bits the product cannot overflow; halves round up.
  const int64_t guard_bw =
      (static_cast<int64_t>(orig_bandwidth) * guardfraction_percentage + 50) / 100;
  guardfraction_bw->guard_bw = static_cast<int>(guard_bw);
  guardfraction_bw->non_guard_bw = orig_bandwidth - static_cast<int>(guard_bw);
}

int entry_guards_parse_state(or_state_t *state, int set, char **msg)
{
  // No guards are kept yet: their lines stay in the state as loaded.
  (void)state;
  (void)set;
  (void)msg;
  return 0;
}

void entry_guards_update_state(or_state_t *state)
{
  (void)state;
}

int guards_update_all(void)
{
  return 0;
}

const char *entry_guards_get_err_str_if_dir_info_missing(int using_mds, int num_present,
                                                         int num_usable)
{
  (void)using_mds;
  (void)num_present;
  (void)num_usable;
  return nullptr;
}

// Until guards are kept, none is chosen, and circuits that need one are
// not built.
const node_t *guards_choose_guard(cpath_build_state_t *, uint8_t, circuit_guard_state_t **)
{
  return nullptr;
}
