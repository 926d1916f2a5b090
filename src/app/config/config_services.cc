#include "app/config/config_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/thread/threads.h"
#include "zub_version.h"

namespace {

char *dirportfrontpage_text = nullptr;

}  // namespace

int check_or_create_data_subdir(const char *subdir)
{
  char *path = get_datadir_fname(subdir);
  const int r = check_private_dir(path, CPD_MAKE_IF_MISSING, get_options()->User);
  zub_free(path);
  if (r < 0) {
    log_warn(LD_HIST, "Unable to create %s/ directory!", subdir);
    return -1;
  }
  return 0;
}

int write_to_data_subdir(const char *subdir, const char *fname, const char *str,
                         const char *descr)
{
  char *path = options_get_datadir_fname2_suffix(get_options(), subdir, fname, nullptr);
  const int r = write_str_to_file(path, str, 0);
  zub_free(path);
  if (r < 0) {
    log_warn(LD_HIST, "Unable to write %s to disk!", descr ? descr : fname);
    return -1;
  }
  return 0;
}

int create_keys_directory(const or_options_t *options)
{
  cpd_check_t cpd_opts = CPD_MAKE_IF_MISSING;
  if (options->DataDirectoryGroupReadable)
    cpd_opts |= CPD_GROUP_READABLE;
  if (check_private_dir(options->DataDirectory, cpd_opts, options->User)) {
    log_err(LD_OR, "Can't create/check datadirectory %s", options->DataDirectory);
    return -1;
  }
  if (check_private_dir(options->KeyDirectory, CPD_MAKE_IF_MISSING, options->User))
    return -1;
  return 0;
}

namespace {

// The atomic writer replaces the file (and a stale ".tmp" beside it) rather
// than following a link there; the group bit goes on before the rename so
// the cookie is never visible with the wrong mode.
int write_cookie_file(const char *fname, const char *image, size_t len, int group_readable)
{
  open_file_t *open_file = nullptr;
  const int fd = start_writing_to_file(fname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &open_file);
  if (fd < 0)
    return -1;
  if (write_all_to_fd(fd, image, len) != ssize_t(len)) {
    (void)abort_writing_to_file(open_file);
    return -1;
  }
  if (group_readable && fchmod(fd, 0640) < 0)
    log_warn(LD_FS, "Unable to make %s group-readable.", escaped(fname));
  return finish_writing_to_file(open_file);
}

}  // namespace

int init_cookie_authentication(const char *fname, const char *header, int cookie_len,
                               int group_readable, uint8_t **cookie_out, int *cookie_is_set)
{
  zub_require(fname && header && cookie_out && cookie_is_set);
  zub_require(cookie_len >= 0);
  if (*cookie_is_set)
    return 0;

  const size_t header_len = strlen(header);
  const size_t image_len = header_len + size_t(cookie_len);
  zub_free(*cookie_out);
  *cookie_out = static_cast<uint8_t *>(zub_malloc(size_t(cookie_len) ? size_t(cookie_len) : 1));
  crypto_rand(reinterpret_cast<char *>(*cookie_out), size_t(cookie_len));

  char *image = static_cast<char *>(zub_malloc(image_len ? image_len : 1));
  memcpy(image, header, header_len);
  memcpy(image + header_len, *cookie_out, size_t(cookie_len));
  const int r = write_cookie_file(fname, image, image_len, group_readable);
  memwipe(image, 0, image_len);
  zub_free(image);
  if (r < 0) {
    log_warn(LD_FS, "Error writing auth cookie to %s.", escaped(fname));
    return -1;
  }
  log_info(LD_GENERAL, "Generated auth cookie file in '%s'.", fname);
  *cookie_is_set = 1;
  return 0;
}

int options_need_geoip_info(const or_options_t *options, const char **reason_out)
{
  const int routerset_usage = routerset_needs_geoip(options->EntryNodes) ||
                              routerset_needs_geoip(options->ExitNodes) ||
                              routerset_needs_geoip(options->ExcludeExitNodes) ||
                              routerset_needs_geoip(options->ExcludeNodes) ||
                              routerset_needs_geoip(options->HSLayer2Nodes) ||
                              routerset_needs_geoip(options->HSLayer3Nodes);
  const char *reason = nullptr;
  int r = 0;
  if (routerset_usage) {
    reason = "We've been configured to use (or avoid) nodes in certain countries, and we need "
             "GEOIP information to figure out which ones they are.";
    r = 1;
  } else if (should_record_bridge_info(options)) {
    reason = "We've been configured to see which countries can access us as a bridge, and we "
             "need GEOIP information to tell which countries clients are in.";
    r = 1;
  }
  if (reason_out)
    *reason_out = reason;
  return r;
}

uint32_t get_effective_bwrate(const or_options_t *options)
{
  uint64_t bw = options->BandwidthRate;
  if (bw > options->MaxAdvertisedBandwidth)
    bw = options->MaxAdvertisedBandwidth;
  if (options->RelayBandwidthRate > 0 && bw > options->RelayBandwidthRate)
    bw = options->RelayBandwidthRate;
  return uint32_t(bw);
}

uint32_t get_effective_bwburst(const or_options_t *options)
{
  uint64_t bw = options->BandwidthBurst;
  if (options->RelayBandwidthBurst > 0 && bw > options->RelayBandwidthBurst)
    bw = options->RelayBandwidthBurst;
  return uint32_t(bw);
}

const char *get_dirportfrontpage(void)
{
  return dirportfrontpage_text;
}

void config_set_dirportfrontpage(char *text)
{
  zub_free(dirportfrontpage_text);
  dirportfrontpage_text = text;
}

void config_services_free_all(void)
{
  options_free_all();
  config_set_dirportfrontpage(nullptr);
}
