/*
 * Looks users up in the system's password database first and falls back on one heap-held copy of
 * the last entry found by name. Only a successful lookup by name fills that copy; a lookup by uid
 * reads it but stores nothing, so a name has to be looked up first for either fallback to work.
 */
#include "lib/fs/userdb.h"

#include <cstring>

#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

char empty_field[1] = "";
struct passwd *passwd_cached = nullptr;

// Only the name, ids and home directory are kept; the rest is empty.
struct passwd *passwd_dup(const struct passwd *pw)
{
  auto *copy = static_cast<struct passwd *>(zub_malloc_zero(sizeof(struct passwd)));
  copy->pw_name = zub_strdup(pw->pw_name);
  copy->pw_dir = zub_strdup(pw->pw_dir ? pw->pw_dir : "");
  copy->pw_uid = pw->pw_uid;
  copy->pw_gid = pw->pw_gid;
  // All three share one static empty string, which is why passwd_free() leaves them alone.
  copy->pw_passwd = empty_field;
  copy->pw_gecos = empty_field;
  copy->pw_shell = empty_field;
  return copy;
}

void passwd_free(struct passwd *pw)
{
  if (!pw)
    return;
  zub_free(pw->pw_name);
  zub_free(pw->pw_dir);
  zub_free(pw);
}

}  // namespace

const struct passwd *zub_getpwnam(const char *username)
{
  if (!username) {
    passwd_free(passwd_cached);
    passwd_cached = nullptr;
    return nullptr;
  }
  const struct passwd *pw = getpwnam(username);
  if (pw) {
    // Replacing the copy ends the life of a pointer that an earlier fallback returned.
    passwd_free(passwd_cached);
    passwd_cached = passwd_dup(pw);
    log_info(LD_GENERAL, "Caching new entry %s for %s", passwd_cached->pw_name, username);
    return pw;
  }
  // After changing root the database may be out of reach.
  if (passwd_cached && !strcmp(username, passwd_cached->pw_name))
    return passwd_cached;
  return nullptr;
}

const struct passwd *zub_getpwuid(uid_t uid)
{
  const struct passwd *pw = getpwuid(uid);
  if (pw)
    return pw;
  if (passwd_cached && passwd_cached->pw_uid == uid)
    return passwd_cached;
  return nullptr;
}

char *get_user_homedir(const char *username)
{
  zub_require(username);
  const struct passwd *pw = zub_getpwnam(username);
  if (!pw) {
    log_err(LD_CONFIG, "User \"%s\" not found.", username);
    return nullptr;
  }
  return zub_strdup(pw->pw_dir);
}
