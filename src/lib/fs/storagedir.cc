#include "lib/fs/storagedir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/fs/storagedir_internal.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/memarea/memarea.h"
#include "lib/sandbox/sandbox.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kTempSuffixLen = sizeof(kTempSuffix) - 1;

// The number of one of our file names: decimal as "%d" writes it, at least
// the first number; -1 for any other name.
long file_number(const char *name, size_t len)
{
  if (len == 0 || len > 10 || name[0] == '0')
    return -1;
  long n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (name[i] < '0' || name[i] > '9')
      return -1;
    n = n * 10 + (name[i] - '0');
  }
  return n >= STORAGE_DIR_FIRST_NUMBER && n <= INT_MAX ? n : -1;
}

bool is_numbered_name(const char *name)
{
  return file_number(name, strlen(name)) >= 0;
}

// "<number>.tmp": a temporary file of ours left behind by a crash.
bool is_numbered_temp_name(const char *name)
{
  const size_t len = strlen(name);
  return len > kTempSuffixLen && !strcmp(name + len - kTempSuffixLen, kTempSuffix) &&
         file_number(name, len - kTempSuffixLen) >= 0;
}

std::string path_of(const storage_dir_t *d, const char *fname)
{
  return std::string(d->directory) + "/" + fname;
}

void free_contents(storage_dir_t *d)
{
  if (!d->contents)
    return;
  SMARTLIST_FOREACH(d->contents, char *, s, zub_free(s));
  smartlist_free(d->contents);
}

int storage_dir_rescan(storage_dir_t *d)
{
  free_contents(d);
  d->usage = 0;
  d->usage_known = 0;
  smartlist_t *names = zub_listdir(d->directory);
  if (!names)
    return -1;
  SMARTLIST_FOREACH_BEGIN(names, char *, name) {
    if (is_numbered_temp_name(name)) {
      const std::string path = path_of(d, name);
      if (zub_unlink(path.c_str()) == 0) {
        SMARTLIST_DEL_CURRENT(names, name);
        zub_free(name);
      } else {
        log_warn(LD_FS, "Unable to unlink %s while cleaning temporary files: %s",
                 escaped(path.c_str()), strerror(errno));
      }
    } else if (!is_numbered_name(name)) {
      // Not one of ours: leave it alone, and out of the count.
      SMARTLIST_DEL_CURRENT(names, name);
      zub_free(name);
    }
  } SMARTLIST_FOREACH_END(name);
  d->contents = names;
  return 0;
}

// Takes a removed file's size off the usage; an impossible result means
// the record was out of step with the directory, so count again.
void storage_dir_reduce_usage(storage_dir_t *d, uint64_t removed_file_size)
{
  if (!d->usage_known)
    return;
  if (zub_bug_if(d->usage < removed_file_size)) {
    (void)storage_dir_rescan(d);
    (void)storage_dir_get_usage(d);
    return;
  }
  d->usage -= removed_file_size;
}

struct shrinking_dir_entry_t {
  time_t mtime;
  uint64_t size;
  char *path;
};

bool shrinking_dir_entry_compare(const shrinking_dir_entry_t &a, const shrinking_dir_entry_t &b)
{
  return a.mtime < b.mtime;
}

bool label_is_storable(const config_line_t *line)
{
  return !strchr(line->key, '\n') && !strchr(line->value, '\n');
}

}  // namespace

storage_dir_t *storage_dir_new(const char *dirname, int max_files)
{
  if (check_private_dir(dirname, CPD_MAKE_IF_MISSING, nullptr) < 0)
    return nullptr;
  auto *d = zub_new_zero<storage_dir_t>();
  d->directory = zub_strdup(dirname);
  d->max_files = max_files;
  return d;
}

void storage_dir_free_(storage_dir_t *d)
{
  if (!d)
    return;
  zub_free(d->directory);
  free_contents(d);
  zub_free(d);
}

int storage_dir_register_with_sandbox(storage_dir_t *d, sandbox_cfg_t **cfg)
{
  int problems = 0;
  for (int idx = 0; idx < d->max_files; ++idx) {
    const int n = STORAGE_DIR_FIRST_NUMBER + idx;
    const std::string path = std::string(d->directory) + "/" + std::to_string(n);
    const std::string tmppath = path + kTempSuffix;
    problems += sandbox_cfg_allow_open_filename(cfg, path.c_str()) != 0;
    problems += sandbox_cfg_allow_open_filename(cfg, tmppath.c_str()) != 0;
    problems += sandbox_cfg_allow_stat_filename(cfg, path.c_str()) != 0;
    problems += sandbox_cfg_allow_stat_filename(cfg, tmppath.c_str()) != 0;
    problems += sandbox_cfg_allow_rename(cfg, tmppath.c_str(), path.c_str()) != 0;
  }
  return problems ? -1 : 0;
}

const smartlist_t *storage_dir_list(storage_dir_t *d)
{
  if (!d->contents)
    (void)storage_dir_rescan(d);
  return d->contents;
}

uint64_t storage_dir_get_usage(storage_dir_t *d)
{
  if (d->usage_known)
    return d->usage;
  if (!d->contents && storage_dir_rescan(d) < 0)
    return 0;
  uint64_t total = 0;
  for (const char *name : smartlist_range<const char>(d->contents)) {
    struct stat st;
    if (stat(path_of(d, name).c_str(), &st) == 0)
      total += static_cast<uint64_t>(st.st_size);
  }
  d->usage = total;
  d->usage_known = 1;
  return total;
}

int storage_dir_get_max_files(storage_dir_t *d)
{
  return d->max_files;
}

zub_mmap_t *storage_dir_map(storage_dir_t *d, const char *fname)
{
  return zub_mmap_file(path_of(d, fname).c_str());
}

char *storage_dir_read(storage_dir_t *d, const char *fname, int bin, size_t *sz_out)
{
  struct stat st;
  char *contents = read_file_to_str(path_of(d, fname).c_str(), bin ? RFTS_BINARY : 0, &st);
  if (contents && sz_out)
    *sz_out = static_cast<size_t>(st.st_size);
  return contents;
}

int storage_dir_save_chunks_to_file(storage_dir_t *d, const smartlist_t *chunks, int binary,
                                    char **fname_out)
{
  if (!d->contents && storage_dir_rescan(d) < 0)
    return -1;
  if (d->max_files <= 0)
    return -1;

  std::vector<bool> taken(static_cast<size_t>(d->max_files), false);
  for (const char *name : smartlist_range<const char>(d->contents)) {
    const long n = file_number(name, strlen(name));
    if (n >= 0 && n - STORAGE_DIR_FIRST_NUMBER < d->max_files)
      taken[static_cast<size_t>(n - STORAGE_DIR_FIRST_NUMBER)] = true;
  }
  const auto free_slot = std::find(taken.begin(), taken.end(), false);
  if (free_slot == taken.end())
    return -1;
  const std::string fname =
      std::to_string(STORAGE_DIR_FIRST_NUMBER + (free_slot - taken.begin()));

  if (write_chunks_to_file(path_of(d, fname.c_str()).c_str(), chunks, binary, 0) < 0)
    return -1;

  if (d->usage_known) {
    for (const sized_chunk_t *ch : smartlist_range<const sized_chunk_t>(chunks))
      d->usage += ch->len;
  }
  if (fname_out)
    *fname_out = zub_strdup(fname.c_str());
  smartlist_add_strdup(d->contents, fname.c_str());
  return 0;
}

int storage_dir_save_bytes_to_file(storage_dir_t *d, const uint8_t *data, size_t length,
                                   int binary, char **fname_out)
{
  sized_chunk_t ch;
  ch.bytes = reinterpret_cast<const char *>(data);
  ch.len = length;
  smartlist_t *chunks = smartlist_new();
  smartlist_add(chunks, &ch);
  const int r = storage_dir_save_chunks_to_file(d, chunks, binary, fname_out);
  smartlist_free(chunks);
  return r;
}

int storage_dir_save_string_to_file(storage_dir_t *d, const char *str, int binary,
                                    char **fname_out)
{
  return storage_dir_save_bytes_to_file(d, reinterpret_cast<const uint8_t *>(str), strlen(str),
                                        binary, fname_out);
}

int storage_dir_save_labeled_to_file(storage_dir_t *d, const config_line_t *labels,
                                     const uint8_t *data, size_t length, char **fname_out)
{
  for (const config_line_t *line = labels; line; line = line->next) {
    if (!label_is_storable(line)) {
      log_warn(LD_FS, "Refusing to store a label with a line feed in it: %s",
               escaped(line->key));
      return -1;
    }
  }
  memarea_t *area = memarea_new();
  smartlist_t *chunks = smartlist_new();
  for (const config_line_t *line = labels; line; line = line->next) {
    auto *ch = static_cast<sized_chunk_t *>(memarea_alloc(area, sizeof(sized_chunk_t)));
    const size_t klen = strlen(line->key);
    const size_t vlen = strlen(line->value);
    char *text = static_cast<char *>(memarea_alloc(area, klen + vlen + 2));
    memcpy(text, line->key, klen);
    text[klen] = ' ';
    memcpy(text + klen + 1, line->value, vlen);
    text[klen + 1 + vlen] = '\n';
    ch->bytes = text;
    ch->len = klen + vlen + 2;
    smartlist_add(chunks, ch);
  }
  sized_chunk_t nul_chunk;
  nul_chunk.bytes = "";
  nul_chunk.len = 1;
  smartlist_add(chunks, &nul_chunk);
  sized_chunk_t body;
  body.bytes = reinterpret_cast<const char *>(data);
  body.len = length;
  smartlist_add(chunks, &body);

  const int r = storage_dir_save_chunks_to_file(d, chunks, 1, fname_out);
  smartlist_free(chunks);
  memarea_drop_all(area);
  return r;
}

zub_mmap_t *storage_dir_map_labeled(storage_dir_t *d, const char *fname,
                                    config_line_t **labels_out, const uint8_t **data_out,
                                    size_t *sz_out)
{
  zub_mmap_t *m = storage_dir_map(d, fname);
  if (!m)
    return nullptr;
  const char *nul = static_cast<const char *>(memchr(m->data, '\0', m->size));
  if (!nul) {
    zub_munmap_file(m);
    errno = EINVAL;
    return nullptr;
  }
  if (labels_out) {
    config_line_t *labels = nullptr;
    // The label block ends at the NUL, so it reads as a string in place.
    if (config_get_lines(m->data, &labels, 0) < 0) {
      zub_munmap_file(m);
      errno = EINVAL;
      return nullptr;
    }
    *labels_out = labels;
  }
  *data_out = reinterpret_cast<const uint8_t *>(nul + 1);
  *sz_out = m->size - static_cast<size_t>(nul + 1 - m->data);
  return m;
}

uint8_t *storage_dir_read_labeled(storage_dir_t *d, const char *fname, config_line_t **labels_out,
                                  size_t *sz_out)
{
  const uint8_t *data = nullptr;
  zub_mmap_t *m = storage_dir_map_labeled(d, fname, labels_out, &data, sz_out);
  if (!m)
    return nullptr;
  auto *copy = static_cast<uint8_t *>(zub_memdup(data, *sz_out));
  zub_munmap_file(m);
  return copy;
}

void storage_dir_remove_file(storage_dir_t *d, const char *fname)
{
  const std::string path = path_of(d, fname);
  uint64_t size = 0;
  if (d->usage_known) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      size = static_cast<uint64_t>(st.st_size);
  }
  if (zub_unlink(path.c_str()) < 0) {
    log_warn(LD_FS, "Unable to unlink %s while removing file: %s", escaped(path.c_str()),
             strerror(errno));
    return;
  }
  storage_dir_reduce_usage(d, size);
  if (d->contents)
    smartlist_string_remove(d->contents, fname);
}

int storage_dir_shrink(storage_dir_t *d, uint64_t target_size, int min_to_remove)
{
  if (d->usage_known && d->usage <= target_size && !min_to_remove)
    return 0;
  if (storage_dir_rescan(d) < 0)
    return -1;
  const uint64_t usage = storage_dir_get_usage(d);
  if (usage <= target_size && !min_to_remove)
    return 0;

  std::vector<shrinking_dir_entry_t> ents;
  ents.reserve(static_cast<size_t>(smartlist_len(d->contents)));
  for (const char *name : smartlist_range<const char>(d->contents)) {
    shrinking_dir_entry_t ent;
    ent.path = zub_strdup(path_of(d, name).c_str());
    ent.mtime = 0;
    ent.size = 0;
    struct stat st;
    if (stat(ent.path, &st) == 0) {
      ent.mtime = st.st_mtime;
      ent.size = static_cast<uint64_t>(st.st_size);
    }
    ents.push_back(ent);
  }
  std::sort(ents.begin(), ents.end(), shrinking_dir_entry_compare);

  for (const shrinking_dir_entry_t &ent : ents) {
    if (zub_unlink(ent.path) == 0) {
      storage_dir_reduce_usage(d, ent.size);
      --min_to_remove;
    }
    if (d->usage <= target_size && min_to_remove <= 0)
      break;
  }
  for (shrinking_dir_entry_t &ent : ents)
    zub_free(ent.path);
  (void)storage_dir_rescan(d);
  return 0;
}

int storage_dir_remove_all(storage_dir_t *d)
{
  // Empty files leave the usage at 0, so the count must cover every file
  // there is, numbered files above the current limit included.
  if (storage_dir_rescan(d) < 0)
    return -1;
  return storage_dir_shrink(d, 0, std::max(d->max_files, smartlist_len(d->contents)));
}
