#include "lib/fs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/fs/files.h"
#include "lib/fs/userdb.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// O_NOFOLLOW refuses a link in the last component; O_NONBLOCK keeps a FIFO
// at the path from stalling the open (it is refused as not a directory).
constexpr int PRIVATE_DIR_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

std::string user_name_or_unknown(uid_t uid)
{
  const struct passwd *pw = zub_getpwuid(uid);
  return pw && pw->pw_name ? pw->pw_name : "<unknown>";
}

std::string group_name_or_unknown(gid_t gid)
{
  const struct group *gr = getgrgid(gid);
  return gr && gr->gr_name ? gr->gr_name : "<unknown>";
}

int make_missing_dir(const char *dirname, cpd_check_t check)
{
  log_info(LD_GENERAL, "Creating directory %s", dirname);
  const mode_t mode = (check & CPD_GROUP_READABLE) ? 0750 : 0700;
  if (mkdir(dirname, mode) < 0) {
    log_warn(LD_FS, "Error creating directory %s: %s", dirname, strerror(errno));
    return -1;
  }
  const int fd = zub_open_cloexec(dirname, PRIVATE_DIR_OPEN_FLAGS, 0);
  if (fd < 0) {
    log_warn(LD_FS, "Could not reopen recently created directory %s: %s", dirname,
             strerror(errno));
    return -1;
  }
  close(fd);
  return 0;
}

// The checks on an open directory; the descriptor stays the caller's.
int check_open_private_dir(int fd, const char *dirname, cpd_check_t check,
                           const char *effective_user)
{
  struct stat st;
  log_debug(LD_FS, "stat()ing %s", dirname);
  if (fstat(fd, &st) < 0) {
    log_warn(LD_FS, "fstat() on directory %s failed.", dirname);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    log_warn(LD_FS, "%s is not a directory", dirname);
    return -1;
  }

  uid_t running_uid;
  gid_t running_gid;
  if (effective_user) {
    const struct passwd *pw = zub_getpwnam(effective_user);
    if (!pw) {
      log_warn(LD_CONFIG, "Error setting configured user: %s not found", effective_user);
      return -1;
    }
    running_uid = pw->pw_uid;
    running_gid = pw->pw_gid;
  } else {
    running_uid = getuid();
    running_gid = getgid();
  }

  if (st.st_uid != running_uid) {
    const std::string process_owner = user_name_or_unknown(running_uid);
    const std::string file_owner = user_name_or_unknown(st.st_uid);
    log_warn(LD_FS,
             "%s is not owned by this user (%s, %d) but by %s (%d). Perhaps you are "
             "running Zub as the wrong user?",
             dirname, process_owner.c_str(), int(running_uid), file_owner.c_str(),
             int(st.st_uid));
    return -1;
  }

  const bool group_ok = check & (CPD_GROUP_MAY_OWN | CPD_GROUP_READABLE);
  if (group_ok && st.st_gid != running_gid && st.st_gid != 0) {
    const std::string process_group = group_name_or_unknown(running_gid);
    const std::string file_group = group_name_or_unknown(st.st_gid);
    log_warn(LD_FS,
             "%s is not owned by this group (%s, %d) but by group %s (%d).  Are you "
             "running Zub as the wrong user?",
             dirname, process_group.c_str(), int(running_gid), file_group.c_str(),
             int(st.st_gid));
    return -1;
  }

  const mode_t unwanted_bits = group_ok ? 027 : 077;
  const mode_t counted_bits = (check & CPD_WRITE_BITS_ONLY) ? (unwanted_bits & 022) : unwanted_bits;
  if (!(st.st_mode & counted_bits))
    return 0;

  if (check & CPD_REPORT_MODE_ONLY) {
    log_warn(LD_FS, "Permissions on directory %s are too permissive.", dirname);
    return -1;
  }
  log_warn(LD_FS, "Fixing permissions on directory %s", dirname);
  mode_t new_mode = st.st_mode & 07777;
  new_mode |= (check & CPD_GROUP_READABLE) ? 0750 : 0700;
  new_mode &= ~unwanted_bits;
  // fchmod on the descriptor checked: the directory repaired is the one seen.
  if (fchmod(fd, new_mode) < 0) {
    log_warn(LD_FS, "Could not chmod directory %s: %s", dirname, strerror(errno));
    return -1;
  }
  return 0;
}

}  // namespace

int check_private_dir(const char *dirname, cpd_check_t check, const char *effective_user)
{
  zub_require(dirname);
  const int fd = zub_open_cloexec(dirname, PRIVATE_DIR_OPEN_FLAGS, 0);
  if (fd < 0) {
    if (errno == ENOENT) {
      if (check & CPD_MAKE_IF_MISSING)
        return make_missing_dir(dirname, check);
      if (check & CPD_ALLOW_MISSING)
        return 0;
      log_warn(LD_FS, "Directory %s does not exist.", dirname);
      return -1;
    }
    log_warn(LD_FS, "Directory %s cannot be read: %s", dirname, strerror(errno));
    return -1;
  }
  const int r = check_open_private_dir(fd, dirname, check, effective_user);
  close(fd);
  return r;
}

smartlist_t *zub_listdir(const char *dirname)
{
  DIR *d = opendir(dirname);
  if (!d)
    return nullptr;
  smartlist_t *result = smartlist_new();
  while (const struct dirent *de = readdir(d)) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
      continue;
    smartlist_add_strdup(result, de->d_name);
  }
  closedir(d);
  return result;
}
