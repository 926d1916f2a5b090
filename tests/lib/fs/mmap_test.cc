/*
 * Maps a file whole, compares the bytes and sizes, and checks which paths give null and with what
 * errno.
 */
#include "lib/fs/mmap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/fs/fs_test_util.h"

TEST(Mmap, WholeFilesOnly)
{
  TempDir tmp;
  const std::string content(10000, 'm');
  spit(tmp.path("doc"), content);
  zub_mmap_t *m = zub_mmap_file(tmp.path("doc").c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size, content.size());
  // 10000 is no multiple of a common page size, so this shows that the size is not rounded up.
  EXPECT_EQ(m->mapping_size, content.size());
  EXPECT_EQ(std::string(m->data, m->size), content);
  EXPECT_EQ(zub_munmap_file(m), 0);
  EXPECT_EQ(zub_munmap_file(nullptr), 0);

  spit(tmp.path("empty"), "");
  errno = 0;
  EXPECT_EQ(zub_mmap_file(tmp.path("empty").c_str()), nullptr);
  // A mapping of length zero is impossible, so an empty file has its own errno.
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(zub_mmap_file(tmp.path("missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(zub_mmap_file(tmp.root().c_str()), nullptr);  // a directory cannot be mapped
}
