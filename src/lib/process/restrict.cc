#include "lib/process/restrict.h"

#include <sys/mman.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/log/log.h"
#include "lib/net/socket.h"

namespace {

int memory_lock_attempted = 0;

// The socket limit for an open-file limit: ULIMIT_BUFFER less, and at most
// what an int holds less the reserve.
int max_sockets_for(rlim_t fd_limit)
{
  if (fd_limit >= static_cast<rlim_t>(INT_MAX) + 1)
    return INT_MAX - ULIMIT_BUFFER;
  if (fd_limit < ULIMIT_BUFFER)
    return 0;
  return static_cast<int>(fd_limit - ULIMIT_BUFFER);
}

}  // namespace

int zub_mlockall(void)
{
  if (memory_lock_attempted)
    return 1;
  memory_lock_attempted = 1;

  struct rlimit limit;
  limit.rlim_cur = RLIM_INFINITY;
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_MEMLOCK, &limit) < 0) {
    const int e = errno;
    if (e == EPERM)
      log_warn(LD_GENERAL, "You appear to lack permissions to change memory limits. Are you root?");
    log_warn(LD_GENERAL, "Unable to raise RLIMIT_MEMLOCK: %s", strerror(e));
  } else {
    log_debug(LD_GENERAL, "RLIMIT_MEMLOCK is now set to RLIM_INFINITY.");
  }

  if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
    log_info(LD_GENERAL, "Insecure OS paging is effectively disabled.");
    return 0;
  }
  const int e = errno;
  if (e == ENOSYS)
    log_notice(LD_GENERAL, "It appears that mlockall() is not available on your platform.");
  else if (e == EPERM)
    log_notice(LD_GENERAL,
               "It appears that you lack the permissions to lock memory. Are you root?");
  log_notice(LD_GENERAL, "Unable to lock all current and future memory pages: %s", strerror(e));
  return -1;
}

int set_max_file_descriptors(rlim_t limit, int *max_out)
{
  if (limit < ULIMIT_BUFFER) {
    log_warn(LD_CONFIG, "ConnLimit must be at least %d. Failing.", ULIMIT_BUFFER);
    return -1;
  }
  struct rlimit rlim;
  if (getrlimit(RLIMIT_NOFILE, &rlim) < 0) {
    log_warn(LD_NET, "Could not get maximum number of file descriptors: %s", strerror(errno));
    return -1;
  }
  if (rlim.rlim_max < limit) {
    log_warn(LD_CONFIG,
             "We need %lu file descriptors available, and we're limited to %lu. "
             "Please change your ulimit -n.",
             static_cast<unsigned long>(limit), static_cast<unsigned long>(rlim.rlim_max));
    return -1;
  }
  if (rlim.rlim_cur < rlim.rlim_max)
    log_info(LD_NET, "Raising max file descriptors from %lu to %lu.",
             static_cast<unsigned long>(rlim.rlim_cur), static_cast<unsigned long>(rlim.rlim_max));

  // Account by the limit in force now, in case raising it fails.
  *max_out = max_sockets_for(rlim.rlim_cur);
  set_max_sockets(*max_out);

  const rlim_t old_soft = rlim.rlim_cur;
  rlim.rlim_cur = rlim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rlim) < 0) {
    log_warn(LD_CONFIG, "Couldn't set maximum number of file descriptors: %s", strerror(errno));
    // The old soft limit stays in force, and the accounting with it; it
    // must still leave room for the connections asked for.
    if (old_soft < limit) {
      log_warn(LD_CONFIG,
               "We need %lu file descriptors available, and we're limited to %lu. "
               "Please change your ulimit -n.",
               static_cast<unsigned long>(limit), static_cast<unsigned long>(old_soft));
      return -1;
    }
    return 0;
  }
  *max_out = max_sockets_for(rlim.rlim_max);
  set_max_sockets(*max_out);
  return 0;
}
