#pragma once
// A fuzz target's private directory, made on first use and removed with its
// contents when the process exits, so neither a fuzzing run nor a corpus
// replay leaves anything behind in /tmp.

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string fuzz_private_dir(const char *name)
{
  static std::string made;
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/zub-fuzz-" + name + "-XXXXXX";
  if (!mkdtemp(templ.data()))
    abort();
  made = templ;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return templ;
}
