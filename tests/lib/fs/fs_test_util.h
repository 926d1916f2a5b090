#pragma once
// Small file helpers over a private temporary directory per test.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

inline std::string slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string &path, const std::string &content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Permission bits, or -1 when the path is missing.
inline int mode_of(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

// The messages at `min_severity` and above logged while `fn` ran, one
// after the other.
template <class Fn>
std::string logged_while(Fn &&fn, int min_severity = LOG_NOTICE)
{
  LogCapture capture(min_severity);
  fn();
  std::string all;
  for (const CapturedLog &m : capture.messages())
    all += m.msg;
  return all;
}
