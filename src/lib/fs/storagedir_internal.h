#pragma once
// The record behind storage_dir_t, for tests.

#include <cstdint>

struct smartlist_t;

struct storage_dir_t {
  char *directory;
  // Cached names of our files; null until the first scan.
  smartlist_t *contents;
  int max_files;
  int usage_known;
  uint64_t usage;  // total size of the listed files, when known
};

// The first file number.
#define STORAGE_DIR_FIRST_NUMBER 1000
