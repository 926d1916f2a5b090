#include "lib/fs/conffile.h"

#include "lib/container/smartlist.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

#include <sys/stat.h>

#include <cstring>

namespace {

void free_strings(smartlist_t *sl)
{
  if (!sl)
    return;
  SMARTLIST_FOREACH(sl, char *, s, zub_free(s));
  smartlist_free(sl);
}

// The files an include of `path` reads, in order, as new strings; null when
// `path` names nothing readable.
smartlist_t *config_get_file_list(const char *path, smartlist_t *opened_lst)
{
  switch (file_status(path)) {
    case FN_FILE: {
      smartlist_t *files = smartlist_new();
      smartlist_add_strdup(files, path);
      return files;
    }
    case FN_EMPTY:
      return smartlist_new();
    case FN_DIR: {
      smartlist_t *names = zub_listdir(path);
      if (!names)
        return nullptr;
      smartlist_sort_strings(names);
      smartlist_t *files = smartlist_new();
      for (char *name : smartlist_range<char>(names)) {
        if (name[0] == '.')
          continue;
        char *full = nullptr;
        zub_asprintf(&full, "%s/%s", path, name);
        if (opened_lst)
          smartlist_add_strdup(opened_lst, full);
        // No descent into subdirectories; empty files add nothing.
        if (file_status(full) == FN_FILE)
          smartlist_add(files, full);
        else
          zub_free(full);
      }
      free_strings(names);
      return files;
    }
    default:
      return nullptr;
  }
}

}  // namespace

int config_process_include(const char *path, int recursion_level, int extended,
                           config_line_t **list, config_line_t **list_last,
                           smartlist_t *opened_lst)
{
  if (opened_lst)
    smartlist_add_strdup(opened_lst, path);
  smartlist_t *files = config_get_file_list(path, opened_lst);
  if (!files)
    return -1;

  config_line_t *result = nullptr;
  config_line_t **next = &result;
  config_line_t *last = nullptr;
  for (const char *file : smartlist_range<const char>(files)) {
    char *text = read_conffile_to_str(file, nullptr);
    if (!text)
      goto err;
    config_line_t *included = nullptr, *included_last = nullptr;
    const int r = config_get_lines_aux(text, &included, extended, 1, nullptr, opened_lst,
                                       recursion_level + 1, &included_last,
                                       config_process_include);
    zub_free(text);
    if (r < 0)
      goto err;
    if (included) {
      *next = included;
      last = included_last;
      next = &included_last->next;
    }
  }
  free_strings(files);
  *list = result;
  if (last)
    *list_last = last;
  return 0;

err:
  free_strings(files);
  config_free_lines(result);
  return -1;
}

int conffile_refuse_nul(const char *text, size_t len, const char *source)
{
  const void *nul = memchr(text, '\0', len);
  if (!nul)
    return 0;
  int line = 1;
  for (const char *p = text; p != nul; ++p)
    line += *p == '\n';
  log_warn(LD_CONFIG, "Configuration file %s holds a NUL byte on line %d. Refusing it, since "
                      "everything after that byte would be ignored.",
           escaped(source), line);
  return -1;
}

char *read_conffile_to_str(const char *fname, int *refused_out)
{
  struct stat st;
  char *text = read_file_to_str(fname, 0, &st);
  if (!text)
    return nullptr;
  if (conffile_refuse_nul(text, size_t(st.st_size), fname) < 0) {
    zub_free(text);
    if (refused_out)
      *refused_out = 1;
    return nullptr;
  }
  return text;
}

int config_get_lines_include(const char *string, config_line_t **result, int extended,
                             int *has_include, smartlist_t *opened_lst)
{
  return config_get_lines_aux(string, result, extended, 1, has_include, opened_lst, 1, nullptr,
                              config_process_include);
}
