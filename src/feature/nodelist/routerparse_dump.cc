// Documents that fail to parse are kept for diagnosis in a bounded
// first-in first-out store of files named by their SHA-256 digest.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "feature/nodelist/routerparse.h"
#include "feature/nodelist/routerparse_internal.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/dir.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

const char DUMP_DIR_NAME[] = "unparseable-descs";
const char DUMP_FILE_PREFIX[] = "unparseable-desc.";

// Main thread only, like every caller.
smartlist_t *descs_dumped = nullptr;
uint64_t len_descs_dumped = 0;
bool have_dump_desc_dir = false;
bool problem_with_dump_desc_dir = false;

void dumped_desc_free(dumped_desc_t *ent)
{
  if (!ent)
    return;
  zub_free(ent->filename);
  zub_free(ent);
}

// The dump directory, or "" when no data directory is configured.
std::string dump_dir_path(void)
{
  const or_options_t *options = get_options();
  if (!options->DataDirectory)
    return "";
  return std::string(options->DataDirectory) + "/" + DUMP_DIR_NAME;
}

bool sandbox_configured(void) { return sandbox_is_active() || get_options()->Sandbox; }

// Removes the oldest entries until `len` more bytes fit under the bound.
// Compared as total + len against the bound, so a store reloaded above a
// lowered bound is trimmed instead of wrapping the free room.
void make_room(uint64_t len, uint64_t bound, const char *new_filename)
{
  while (smartlist_len(descs_dumped) > 0 && len_descs_dumped + len > bound) {
    auto *ent = static_cast<dumped_desc_t *>(smartlist_get(descs_dumped, 0));
    if (strcmp(ent->filename, new_filename)) {
      zub_unlink(ent->filename);
      log_info(LD_DIR, "Deleting old unparseable descriptor dump %s due to space limits",
               ent->filename);
    } else {
      log_info(LD_DIR, "Replacing old descriptor dump %s with new identical one", ent->filename);
    }
    zub_require(len_descs_dumped >= ent->len);
    len_descs_dumped -= ent->len;
    dumped_desc_free(ent);
    smartlist_del_keeporder(descs_dumped, 0);
  }
}

dumped_desc_t *find_dumped(const uint8_t *digest)
{
  SMARTLIST_FOREACH(descs_dumped, dumped_desc_t *, ent, {
    if (zub_memeq(ent->digest_sha256, digest, DIGEST256_LEN))
      return ent;
  });
  return nullptr;
}

int compare_dumped_by_when(const void **a_, const void **b_)
{
  auto *a = static_cast<const dumped_desc_t *>(*a_);
  auto *b = static_cast<const dumped_desc_t *>(*b_);
  return a->when < b->when ? -1 : (a->when > b->when ? 1 : 0);
}

void remove_dump_file(const std::string &path) { zub_unlink(path.c_str()); }

void reload_dump_dir(const std::string &dir)
{
  smartlist_t *names = zub_listdir(dir.c_str());
  if (!names) {
    log_notice(LD_DIR, "Unable to get contents of unparseable descriptor dump directory %s",
               dir.c_str());
    return;
  }
  const size_t prefix_len = strlen(DUMP_FILE_PREFIX);
  SMARTLIST_FOREACH_BEGIN (names, char *, name) {
    const std::string path = dir + "/" + name;
    uint8_t digest[DIGEST256_LEN], content_digest[DIGEST256_LEN];
    // Exactly the prefix and 64 hex digits, as the writer names them.
    if (strcmpstart(name, DUMP_FILE_PREFIX) || strlen(name + prefix_len) != 2 * DIGEST256_LEN ||
        base16_decode(digest, sizeof(digest), name + prefix_len, 2 * DIGEST256_LEN) !=
            DIGEST256_LEN) {
      log_notice(LD_DIR, "Removing unrecognized filename %s from unparseable descriptors directory",
                 escaped(name));
      remove_dump_file(path);
      continue;
    }
    struct stat st;
    char *content = read_file_to_str(path.c_str(), RFTS_BINARY | RFTS_QUIET_MISSING, &st);
    if (!content) {
      log_notice(LD_DIR,
                 "Failed to read %s from unparseable descriptors directory; attempting to remove "
                 "it.",
                 escaped(name));
      remove_dump_file(path);
      continue;
    }
    const size_t len = size_t(st.st_size);
    if (crypto_digest256(reinterpret_cast<char *>(content_digest), content, len, DIGEST_SHA256) <
        0) {
      log_info(LD_DIR, "Unable to hash content of %s from unparseable descriptors directory",
               escaped(name));
      remove_dump_file(path);
    } else if (!zub_memeq(content_digest, digest, DIGEST256_LEN)) {
      log_info(LD_DIR,
               "Hash of %s from unparseable descriptors directory didn't match its filename; "
               "removing it",
               escaped(name));
      remove_dump_file(path);
    } else {
      auto *ent = zub_new_zero<dumped_desc_t>();
      ent->filename = zub_strdup(path.c_str());
      ent->len = len;
      memcpy(ent->digest_sha256, digest, DIGEST256_LEN);
      ent->when = st.st_mtime;
      smartlist_add(descs_dumped, ent);
      len_descs_dumped += len;
    }
    zub_free(content);
  } SMARTLIST_FOREACH_END(name);
  SMARTLIST_FOREACH(names, char *, n, zub_free(n));
  smartlist_free(names);

  if (smartlist_len(descs_dumped) > 0) {
    smartlist_sort(descs_dumped, compare_dumped_by_when);
    log_info(LD_DIR, "Reloaded unparseable descriptor dump FIFO with %d dump(s) totaling %lu bytes",
             smartlist_len(descs_dumped), (unsigned long)len_descs_dumped);
  }
}

}  // namespace

void dump_desc(const char *desc, const char *type)
{
  zub_require(desc);
  if (!descs_dumped)
    descs_dumped = smartlist_new();
  const size_t len = strlen(desc);
  uint8_t digest[DIGEST256_LEN];
  if (crypto_digest256(reinterpret_cast<char *>(digest), desc, len, DIGEST_SHA256) < 0) {
    log_info(LD_DIR, "Unable to parse descriptor of type %s, and unable to even hash it!", type);
    return;
  }
  char hex[BASE16_BUFSIZE(DIGEST256_LEN)];
  base16_encode(hex, sizeof(hex), digest, sizeof(digest));
  const std::string dir = dump_dir_path();
  const std::string path = dir + "/" + DUMP_FILE_PREFIX + hex;
  const unsigned long ulen = (unsigned long)len;
  const or_options_t *options = get_options();

  if (sandbox_configured()) {
    log_info(LD_DIR,
             "Unable to parse descriptor of type %s with hash %s and length %lu. Descriptor not "
             "dumped because the sandbox is configured",
             type, hex, ulen);
    return;
  }
  if (len > options->MaxUnparseableDescSizeToLog) {
    log_info(LD_DIR,
             "Unable to parse descriptor of type %s with hash %s and length %lu. Descriptor not "
             "dumped because it exceeds maximum log size all by itself.",
             type, hex, ulen);
    return;
  }
  if (dumped_desc_t *ent = find_dumped(digest)) {
    ent->when = approx_time();
    smartlist_remove_keeporder(descs_dumped, ent);
    smartlist_add(descs_dumped, ent);
    log_info(LD_DIR,
             "Unable to parse descriptor of type %s with hash %s and length %lu. Descriptor not "
             "dumped because one with that hash has already been dumped.",
             type, hex, ulen);
    return;
  }
  if (!problem_with_dump_desc_dir && !have_dump_desc_dir) {
    if (dir.empty() || check_private_dir(dir.c_str(), CPD_MAKE_IF_MISSING, options->User) < 0) {
      log_notice(LD_DIR, "Failed to create descriptor dump directory %s", dir.c_str());
      problem_with_dump_desc_dir = true;
    }
    have_dump_desc_dir = true;
  }
  // Without a data directory there is nowhere to dump, even when a
  // directory was checked earlier under other options.
  if (problem_with_dump_desc_dir || dir.empty()) {
    log_info(LD_DIR,
             "Unable to parse descriptor of type %s with hash %s and length %lu. Descriptor not "
             "dumped because we had a problem creating the unparseable-descs subdirectory",
             type, hex, ulen);
    return;
  }
  // A write that failed left no file, so it gets no entry either.
  if (write_bytes_to_file(path.c_str(), desc, len, 1) < 0) {
    log_info(LD_DIR,
             "Unable to parse descriptor of type %s with hash %s and length %lu. Descriptor not "
             "dumped because writing %s failed.",
             type, hex, ulen, path.c_str());
    return;
  }
  log_info(LD_DIR,
           "Unable to parse descriptor of type %s with hash %s and length %lu. See file %s in data "
           "directory for details.",
           type, hex, ulen, path.c_str());

  make_room(len, options->MaxUnparseableDescSizeToLog, path.c_str());
  auto *ent = zub_new_zero<dumped_desc_t>();
  ent->filename = zub_strdup(path.c_str());
  ent->len = len;
  memcpy(ent->digest_sha256, digest, DIGEST256_LEN);
  ent->when = approx_time();
  smartlist_add(descs_dumped, ent);
  len_descs_dumped += len;
}

void routerparse_init(void)
{
  // Start-up: whatever an earlier run decided about the directory is
  // decided again.
  have_dump_desc_dir = false;
  problem_with_dump_desc_dir = false;
  routerparse_free_all();
  descs_dumped = smartlist_new();
  if (sandbox_configured())
    return;
  const std::string dir = dump_dir_path();
  if (dir.empty() ||
      check_private_dir(dir.c_str(), CPD_ALLOW_MISSING, get_options()->User) < 0) {
    log_notice(LD_DIR,
               "Doesn't look like we'll be able to create descriptor dump directory %s; dumps "
               "will be disabled.",
               dir.c_str());
    problem_with_dump_desc_dir = true;
    return;
  }
  switch (file_status(dir.c_str())) {
    case FN_NOENT:
      break;
    case FN_ERROR:
      log_notice(LD_DIR, "Couldn't check whether descriptor dump directory %s already exists: %s",
                 dir.c_str(), strerror(errno));
      problem_with_dump_desc_dir = true;
      break;
    case FN_DIR:
      have_dump_desc_dir = true;
      reload_dump_dir(dir);
      break;
    case FN_FILE:
    case FN_EMPTY:
    default:
      log_notice(LD_DIR, "Descriptor dump directory %s already exists and isn't a directory",
                 dir.c_str());
      problem_with_dump_desc_dir = true;
      break;
  }
}

void routerparse_free_all(void)
{
  if (descs_dumped) {
    SMARTLIST_FOREACH_BEGIN (descs_dumped, dumped_desc_t *, ent) {
      zub_require(ent);
      dumped_desc_free(ent);
    } SMARTLIST_FOREACH_END(ent);
    smartlist_free(descs_dumped);
  }
  len_descs_dumped = 0;
}

const smartlist_t *dump_desc_fifo_entries_(void)
{
  if (!descs_dumped)
    descs_dumped = smartlist_new();
  return descs_dumped;
}

uint64_t dump_desc_fifo_total_len_(void) { return len_descs_dumped; }
