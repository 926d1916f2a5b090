#pragma once
// zub_test_seed: writes generated directory documents into a data directory
// for the process tests, one command per run:
//   zub_test_seed <command> <dir> [--name value]...
// Each command lives in a table filled at start-up; a source file adds one
// with a static `seed::Command` registration (see seed_dirdocs.cc).
// Keys are the generator's fixed test keys, so documents written by separate
// runs fit together.

#include <ctime>
#include <map>
#include <string>

namespace seed {

struct Args {
  std::string command;
  std::string dir;
  std::map<std::string, std::string> opts;  // "--name value", name without dashes
  time_t now = 0;

  bool has(const std::string &name) const { return opts.count(name) != 0; }
  std::string str(const std::string &name, const std::string &fallback) const;
  // Whole numbers only; a malformed value ends the run with a message.
  long num(const std::string &name, long fallback) const;
  double real(const std::string &name, double fallback) const;
};

// Returns the process exit status.
using CommandFn = int (*)(const Args &args);

struct Command {
  // Adds `name` to the command table. `options` is the usage text after
  // "<dir>"; `allowed` lists the option names the command reads (space
  // separated), so a misspelt option is refused instead of ignored. Every
  // command also takes "--now SECONDS" (default: the clock).
  Command(const char *name, const char *options, const char *allowed, CommandFn fn);
};

// Writes `text` to dir/name (mode 0600, replacing it); false with a message
// on failure.
bool write_file(const std::string &dir, const std::string &name, const std::string &text);

}  // namespace seed
