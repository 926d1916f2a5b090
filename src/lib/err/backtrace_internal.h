#pragma once
// Pieces of the crash handler exposed to its tests.

#include <signal.h>
#include <ucontext.h>

#include <cstddef>

// Replaces the second frame of `stack` (the signal trampoline) with the
// instruction address saved in `ctx`: the frame that actually faulted.
// Does nothing for a table of one frame or fewer.
void clean_backtrace(void **stack, size_t depth, const ucontext_t *ctx);
// The fatal-signal report; aborts the process.
[[noreturn]] void crash_handler(int sig, siginfo_t *si, void *ctx);
