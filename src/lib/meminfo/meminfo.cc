/*
 * Reads the MemTotal line of a meminfo-format file, converts it to bytes and remembers the last
 * good value. A failed read falls back on that value, so the caller sees an error only while
 * nothing is remembered. A separate function logs the C library's allocator counters.
 */
#include "lib/meminfo/meminfo.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/meminfo/meminfo_internal.h"

namespace {

// Unprotected: the first call must not race another.
size_t cached_total_mem = 0;

// The MemTotal line in bytes, or 0.
size_t read_meminfo_total(const char *path)
{
  const int fd = zub_open_cloexec(path, O_RDONLY, 0);
  if (fd < 0)
    return 0;
  size_t len = 0;
  // Files under /proc report a size of zero, so the text has to be read until end of file.
  char *text = read_file_to_str_until_eof(fd, 65536, &len);
  close(fd);
  if (!text)
    return 0;
  size_t total = 0;
  const char *line = strstr(text, "MemTotal:");
  unsigned long long kib = 0;
  // The bound keeps the multiplication from wrapping. A value of 2048 kB gives 2097152 bytes; a
  // missing or malformed line leaves total at 0.
  if (line && sscanf(line, "MemTotal: %llu kB\n", &kib) == 1 && kib <= SIZE_MAX / 1024)
    total = size_t(kib) * 1024;
  zub_free(text);
  return total;
}

}  // namespace

int get_total_system_memory_from_file(const char *path, size_t *mem_out)
{
  const size_t total = read_meminfo_total(path);
  // Zero means failure, and must not erase an earlier good answer.
  if (total)
    cached_total_mem = total;
  *mem_out = cached_total_mem;
  return cached_total_mem ? 0 : -1;
}

void meminfo_clear_cache(void)
{
  cached_total_mem = 0;
}

int get_total_system_memory(size_t *mem_out)
{
  return get_total_system_memory_from_file("/proc/meminfo", mem_out);
}

void zub_log_mallinfo(int severity)
{
  // mallinfo2: the int counters of mallinfo wrap above 2 GiB.
  const struct mallinfo2 mi = mallinfo2();
  log_fn(severity, LD_MM,
         "mallinfo() said: arena=%zu, ordblks=%zu, smblks=%zu, hblks=%zu, hblkhd=%zu, "
         "usmblks=%zu, fsmblks=%zu, uordblks=%zu, fordblks=%zu, keepcost=%zu",
         mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.usmblks, mi.fsmblks,
         mi.uordblks, mi.fordblks, mi.keepcost);
}
