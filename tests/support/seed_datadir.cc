// The command table and argument handling of zub_test_seed.

#include "support/seed_datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

namespace seed {

namespace {

struct Entry {
  std::string name, options;
  std::set<std::string> allowed;
  CommandFn fn;
};

// Filled by static registrations before main runs: a function-local table,
// so the order of those registrations does not matter.
std::vector<Entry> &table()
{
  static std::vector<Entry> t;
  return t;
}

[[noreturn]] void bad_value(const std::string &name, const std::string &value)
{
  fprintf(stderr, "zub_test_seed: bad value '%s' for --%s\n", value.c_str(), name.c_str());
  exit(2);
}

void usage(FILE *out)
{
  fprintf(out, "usage: zub_test_seed <command> <dir> [--name value]...\ncommands:\n");
  for (const auto &e : table())
    fprintf(out, "  %s <dir> %s\n", e.name.c_str(), e.options.c_str());
}

}  // namespace

std::string Args::str(const std::string &name, const std::string &fallback) const
{
  auto it = opts.find(name);
  return it == opts.end() ? fallback : it->second;
}

long Args::num(const std::string &name, long fallback) const
{
  auto it = opts.find(name);
  if (it == opts.end())
    return fallback;
  char *end = nullptr;
  errno = 0;
  const long v = strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end || errno)
    bad_value(name, it->second);
  return v;
}

double Args::real(const std::string &name, double fallback) const
{
  auto it = opts.find(name);
  if (it == opts.end())
    return fallback;
  char *end = nullptr;
  const double v = strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end || v != v)
    bad_value(name, it->second);
  return v;
}

Command::Command(const char *name, const char *options, const char *allowed, CommandFn fn)
{
  Entry e{name, options, {}, fn};
  std::istringstream words(allowed);
  for (std::string w; words >> w;)
    e.allowed.insert(w);
  table().push_back(std::move(e));
}

bool write_file(const std::string &dir, const std::string &name, const std::string &text)
{
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    fprintf(stderr, "zub_test_seed: cannot create %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fprintf(stderr, "zub_test_seed: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += size_t(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "zub_test_seed: cannot write %s: %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace seed

int main(int argc, char **argv)
{
  using namespace seed;
  if (argc < 3) {
    usage(argc > 1 && !strcmp(argv[1], "--help") ? stdout : stderr);
    return argc > 1 && !strcmp(argv[1], "--help") ? 0 : 2;
  }
  const Entry *cmd = nullptr;
  for (const auto &e : table())
    if (e.name == argv[1])
      cmd = &e;
  if (!cmd) {
    fprintf(stderr, "zub_test_seed: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
  }
  Args args;
  args.command = argv[1];
  args.dir = argv[2];
  args.now = time(nullptr);
  for (int i = 3; i < argc; i += 2) {
    if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
      fprintf(stderr, "zub_test_seed: expected '--name value' at '%s'\n", argv[i]);
      return 2;
    }
    const std::string name = argv[i] + 2;
    if (name != "now" && !cmd->allowed.count(name)) {
      fprintf(stderr, "zub_test_seed: %s takes no option --%s\n", argv[1], name.c_str());
      usage(stderr);
      return 2;
    }
    args.opts[name] = argv[i + 1];
  }
  // "now" can be pinned so that runs are byte-for-byte repeatable.
  args.now = time_t(args.num("now", long(args.now)));
  if (mkdir(args.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "zub_test_seed: cannot create %s: %s\n", args.dir.c_str(), strerror(errno));
    return 1;
  }
  return cmd->fn(args);
}
