#pragma once
// A private temporary directory, removed with everything in it when the
// owner goes away; tests running in parallel never share one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempDir {
 public:
  TempDir()
  {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zub-test-XXXXXX";
    if (mkdtemp(templ.data()))
      root_ = templ;
    else
      ADD_FAILURE() << "mkdtemp failed";
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!root_.empty())
      std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &root() const { return root_; }
  std::string path(const std::string &name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};
