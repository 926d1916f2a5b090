#pragma once
// Option records for tests: owned, and built on top of the defaults.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/config/config.h"
#include "app/config/confparse.h"
#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"

struct OptionsDeleter {
  void operator()(or_options_t *o) const { or_options_free_(o); }
};
using options_ptr = std::unique_ptr<or_options_t, OptionsDeleter>;

// The defaults, as a new record.
inline options_ptr default_options()
{
  options_ptr o(options_new());
  options_init(o.get());
  return o;
}

// The defaults with `text` (zubrc lines) assigned on top; a line that does
// not parse or assign fails the calling test. `extended` allows the "+" and
// "/" line prefixes.
inline options_ptr options_from(const std::string &text, int extended = 0)
{
  options_ptr o = default_options();
  config_line_t *lines = nullptr;
  EXPECT_EQ(config_get_lines(text.c_str(), &lines, extended), 0) << text;
  char *msg = nullptr;
  EXPECT_EQ(config_assign(&options_format, o.get(), lines, 0, &msg), 0) << (msg ? msg : text);
  zub_free(msg);
  config_free_lines(lines);
  return o;
}

// Puts option sets made from zubrc lines in force, and the set that was in
// force back when it goes.
class ScopedOptions {
 public:
  ScopedOptions() : previous_(config_get_global_options_or_null()) {}
  ~ScopedOptions() { config_set_global_options_raw(previous_); }
  ScopedOptions(const ScopedOptions &) = delete;
  ScopedOptions &operator=(const ScopedOptions &) = delete;

  // The new set in force, owned here until the next one.
  or_options_t *use(const std::string &text, int extended = 0)
  {
    options_ = options_from(text, extended);
    config_set_global_options_raw(options_.get());
    return options_.get();
  }

 private:
  or_options_t *previous_;
  options_ptr options_;
};
