#pragma once
// The one form of a call from a lower library up into a higher one. The
// lower module owns a table of hooks:
//
//   struct connection_hooks_t { zub_hook<int(connection_t *)> dir_process_inbuf; ... };
//   connection_hooks_t *connection_hooks(void);   // the table in force
//   void connection_hooks_reset(void);           // back to all unset
//
// and calls through it (`connection_hooks()->dir_process_inbuf(conn)`); the
// higher module's function is put in the table at start-up by the wiring in
// src/app/main, in one place. A table's defaults are all unset: calling an
// unset hook is a missing wiring, reported as a non-fatal bug at the call
// site, after which the caller gets a zero value of the result type (null,
// 0, false) and takes its error path.
//
// A test seam has the same form: a member of the module's table that tests
// replace (under HookRestore, tests/support/hooks.h) in place of one of the
// module's own calls, a system call or a recorder. Start-up wires nothing
// there; the call site falls back to the module's own call while the member
// is unset (`hooks()->accept.get_or(zub_accept_socket_nonblocking)(...)`),
// so the libraries below the wiring (src/lib) have seams too.

#include "lib/log/util_bug.h"

template <class Sig>
class zub_hook;

template <class R, class... A>
class zub_hook<R(A...)> {
 public:
  using fn_t = R (*)(A...);
  zub_hook &operator=(fn_t fn)
  {
    fn_ = fn;
    return *this;
  }
  explicit operator bool() const { return fn_ != nullptr; }
  fn_t get() const { return fn_; }
  // The function in force, or `own` while unset.
  fn_t get_or(fn_t own) const { return fn_ ? fn_ : own; }
  // The call site comes from the compiler's builtins rather than
  // std::source_location, which not every supported compiler's library has.
  R operator()(A... args, const char *file = __builtin_FILE(), unsigned line = __builtin_LINE(),
               const char *func = __builtin_FUNCTION()) const
  {
    if (__builtin_expect(fn_ == nullptr, 0)) {
      zub_bug_occurred_(file, line, func, "hook set at start-up", 0);
      return R();
    }
    return fn_(args...);
  }

 private:
  fn_t fn_ = nullptr;
};
