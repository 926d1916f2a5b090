#include "lib/process/setuid.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/fs/userdb.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

int have_already_switched_id = 0;

}  // namespace

int log_credential_status(void)
{
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) < 0) {
    log_warn(LD_GENERAL, "Error getting changed UIDs: %s", strerror(errno));
    return -1;
  }
  log_info(LD_GENERAL, "UID is %u (real), %u (effective), %u (saved)", static_cast<unsigned>(ruid),
           static_cast<unsigned>(euid), static_cast<unsigned>(suid));
  if (getresgid(&rgid, &egid, &sgid) < 0) {
    log_warn(LD_GENERAL, "Error getting changed GIDs: %s", strerror(errno));
    return -1;
  }
  log_info(LD_GENERAL, "GID is %u (real), %u (effective), %u (saved)", static_cast<unsigned>(rgid),
           static_cast<unsigned>(egid), static_cast<unsigned>(sgid));

  std::vector<gid_t> groups(64);
  int ngroups;
  for (;;) {
    ngroups = getgroups(static_cast<int>(groups.size()), groups.data());
    if (ngroups >= 0)
      break;
    if (errno != EINVAL || groups.size() >= 65536) {
      log_warn(LD_GENERAL, "Error getting supplementary GIDs: %s", strerror(errno));
      return -1;
    }
    groups.resize(groups.size() * 2);
  }
  std::string list;
  for (int i = 0; i < ngroups; ++i) {
    if (i)
      list += ' ';
    list += std::to_string(static_cast<unsigned>(groups[static_cast<size_t>(i)]));
  }
  log_info(LD_GENERAL, "Supplementary groups are: %s", list.c_str());
  return 0;
}

int have_capability_support(void)
{
  return 0;
}

int switch_id(const char *user, unsigned flags)
{
  zub_require(user);
  if (have_already_switched_id)
    return 0;
  if (log_credential_status() < 0)
    return -1;
  log_info(LD_GENERAL, "Changing user and groups");

  const uid_t old_uid = getuid();
  const gid_t old_gid = getgid();
  const struct passwd *pw = zub_getpwnam(user);
  if (!pw) {
    log_warn(LD_CONFIG, "Error setting configured user: %s not found", user);
    return -1;
  }
  // The entry lives in a buffer the next lookup may reuse.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string name = pw->pw_name ? pw->pw_name : user;

  if (flags & SWITCH_ID_WARN_IF_NO_CAPS)
    log_warn(LD_CONFIG, "KeepBindCapabilities set, but no capability support on this system.");

  if (setgroups(1, &gid) < 0) {
    const int e = errno;
    log_warn(LD_GENERAL, "Error setting groups to gid %d: \"%s\".", static_cast<int>(gid),
             strerror(e));
    if (old_uid != uid)
      log_warn(LD_GENERAL, "If you set the \"User\" option, you must start Zub as root.");
    else
      log_warn(LD_GENERAL,
               "Zub is already running as %s.  You do not need the \"User\" option if you are "
               "already running as the user you want to be.  (If you did not set the User "
               "option in your zubrc, check whether it was specified on the command line by a "
               "startup script.)",
               name.c_str());
    return -1;
  }
  if (setegid(gid) < 0) {
    log_warn(LD_GENERAL, "Error setting egid to %d: %s", static_cast<int>(gid), strerror(errno));
    return -1;
  }
  if (setgid(gid) < 0) {
    log_warn(LD_GENERAL, "Error setting gid to %d: %s", static_cast<int>(gid), strerror(errno));
    return -1;
  }
  if (setuid(uid) < 0) {
    log_warn(LD_GENERAL, "Error setting configured uid to %s (%d): %s", name.c_str(),
             static_cast<int>(uid), strerror(errno));
    return -1;
  }
  if (seteuid(uid) < 0) {
    log_warn(LD_GENERAL, "Error setting configured euid to %s (%d): %s", name.c_str(),
             static_cast<int>(uid), strerror(errno));
    return -1;
  }

  if (uid != 0) {
    if (old_gid != gid && (setgid(old_gid) != -1 || setegid(old_gid) != -1)) {
      log_warn(LD_GENERAL,
               "Was able to restore group credentials even after switching GID: this means that "
               "the setgid code didn't work.");
      return -1;
    }
    if (old_uid != uid && (setuid(old_uid) != -1 || seteuid(old_uid) != -1)) {
      log_warn(LD_GENERAL,
               "Was able to restore user credentials even after switching UID: this means that "
               "the setuid code didn't work.");
      return -1;
    }
  }

  if (log_credential_status() < 0)
    return -1;
  have_already_switched_id = 1;

  // Depending on the kernel's setting, a change of identity may leave the
  // process dumpable; a core file would hold our keys in the clear.
  if (prctl(PR_SET_DUMPABLE, 0) < 0) {
    log_warn(LD_CONFIG, "Unable to keep coredumps disabled: %s", strerror(errno));
    return -1;
  }
  log_info(LD_CONFIG, "Coredumps stay disabled after the user switch");
  return 0;
}
