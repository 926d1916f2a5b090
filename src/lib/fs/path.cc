#include "lib/fs/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fs/userdb.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

char *get_unquoted_path(const char *path)
{
  zub_require(path);
  const size_t len = strlen(path);
  if (len == 0)
    return zub_strdup("");
  const bool open_quote = path[0] == '"';
  const bool close_quote = path[len - 1] == '"';
  if (open_quote != close_quote || (open_quote && len == 1))
    return nullptr;

  const char *s = path + (open_quote ? 1 : 0);
  const char *end = path + len - (close_quote ? 1 : 0);
  char *result = static_cast<char *>(zub_malloc(len + 1));
  char *out = result;
  while (s < end) {
    if (*s == '\\' && s + 1 < end && s[1] == '"') {
      *out++ = '"';
      s += 2;
    } else if (*s == '"') {
      zub_free(result);
      return nullptr;
    } else {
      *out++ = *s++;
    }
  }
  *out = '\0';
  return result;
}

namespace {

// HOME, or the running user's own entry when HOME is unset or empty, so that
// "~" never silently means the file-system root.
bool find_own_home(const char *filename, std::string *home_out)
{
  const char *home = getenv("HOME");
  if (home && *home) {
    *home_out = home;
    return true;
  }
  const struct passwd *pw = zub_getpwuid(getuid());
  if (pw && pw->pw_dir && *pw->pw_dir) {
    *home_out = pw->pw_dir;
    return true;
  }
  log_warn(LD_CONFIG,
           "Couldn't find $HOME environment variable or a home directory for this user "
           "while expanding \"%s\".",
           filename);
  return false;
}

}  // namespace

char *expand_filename(const char *filename)
{
  zub_require(filename);
  if (*filename != '~')
    return zub_strdup(filename);

  std::string home;
  const char *rest;
  if (filename[1] == '/' || filename[1] == '\0') {
    if (!find_own_home(filename, &home))
      return nullptr;
    rest = filename[1] ? filename + 2 : "";
  } else {
    const char *slash = strchr(filename, '/');
    const std::string username =
        slash ? std::string(filename + 1, size_t(slash - filename - 1)) : std::string(filename + 1);
    char *dir = get_user_homedir(username.c_str());
    if (!dir) {
      log_warn(LD_CONFIG, "Couldn't get homedir for \"%s\"", username.c_str());
      return nullptr;
    }
    home = dir;
    zub_free(dir);
    rest = slash ? slash + 1 : "";
  }
  if (home.size() > 1 && home.back() == '/')
    home.pop_back();
  char *result = nullptr;
  zub_asprintf(&result, "%s/%s", home.c_str(), rest);
  return result;
}

int path_is_relative(const char *filename)
{
  return !(filename && filename[0] == '/');
}

void clean_fname_for_stat(char *name)
{
  (void)name;
}

int get_parent_directory(char *fname)
{
  zub_require(fname);
  size_t len = strlen(fname);
  while (len > 1 && fname[len - 1] == '/')
    fname[--len] = '\0';
  char *last = strrchr(fname, '/');
  if (!last)
    return -1;
  if (last == fname)
    fname[1] = '\0';
  else
    *last = '\0';
  return 0;
}

char *make_path_absolute(const char *fname)
{
  zub_require(fname);
  if (fname[0] == '/')
    return zub_strdup(fname);
  char *cwd = get_current_dir_name();
  if (!cwd) {
    log_warn(LD_GENERAL, "Unable to find current working directory: %s", strerror(errno));
    return zub_strdup(fname);
  }
  char *result = nullptr;
  zub_asprintf(&result, "%s/%s", cwd, fname);
  free(cwd);
  return result;
}
