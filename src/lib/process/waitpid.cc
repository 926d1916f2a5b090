#include "lib/process/waitpid.h"

#include <sys/wait.h>

#include <cerrno>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/process/waitpid_internal.h"

namespace {

uint32_t process_map_entry_hash(const waitpid_callback_t *ent)
{
  return static_cast<uint32_t>(ent->pid);
}

bool process_map_entries_eq(const waitpid_callback_t *a, const waitpid_callback_t *b)
{
  return a->pid == b->pid;
}

struct process_map_t : ht_head<waitpid_callback_t, &waitpid_callback_t::node,
                               process_map_entry_hash, process_map_entries_eq> {};

process_map_t process_map;

}  // namespace

unsigned waitpid_n_pending(void)
{
  return HT_SIZE(&process_map);
}

waitpid_callback_t *set_waitpid_callback(pid_t pid, waitpid_callback_fn_t fn, void *userdata)
{
  auto *ent = zub_new_zero<waitpid_callback_t>();
  ent->pid = pid;
  ent->userfn = fn;
  ent->userdata = userdata;
  ent->running = 1;
  waitpid_callback_t *old = HT_REPLACE(&process_map, ent);
  if (old) {
    log_warn(LD_BUG, "Replaced a waitpid monitor on pid %u. That should be impossible.",
             static_cast<unsigned>(pid));
    old->running = 0;
  }
  return ent;
}

void clear_waitpid_callback(waitpid_callback_t *ent)
{
  if (!ent)
    return;
  if (ent->running) {
    waitpid_callback_t *found = HT_REMOVE(&process_map, ent);
    if (found != ent) {
      log_warn(LD_BUG, "Couldn't remove waitpid monitor for pid %u.",
               static_cast<unsigned>(ent->pid));
      // Whatever was found under this pid belongs to someone else: put it back.
      if (found)
        HT_INSERT(&process_map, found);
      return;
    }
  }
  zub_free(ent);
}

void notify_pending_waitpid_callbacks(void)
{
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR)
      continue;
    if (pid <= 0)
      break;
    waitpid_callback_t search;
    search.pid = pid;
    waitpid_callback_t *ent = HT_REMOVE(&process_map, &search);
    if (ent && ent->running) {
      log_info(LD_GENERAL, "Child process %u has exited; running callback.",
               static_cast<unsigned>(pid));
      ent->running = 0;
      ent->userfn(status, ent->userdata);
    } else {
      log_info(LD_GENERAL, "Child process %u has exited; no callback was registered",
               static_cast<unsigned>(pid));
    }
  }
}
