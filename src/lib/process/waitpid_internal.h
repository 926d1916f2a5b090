#pragma once
// The registration record, for the process code and tests.

#include <sys/types.h>

#include "lib/container/ht.h"
#include "lib/process/waitpid.h"

struct waitpid_callback_t {
  HT_ENTRY(waitpid_callback_t) node;
  pid_t pid;
  waitpid_callback_fn_t userfn;
  void *userdata;
  // 1 while in the process map; 0 once its callback ran or another
  // registration for the same pid displaced it.
  unsigned running;
};

// The number of pending registrations.
unsigned waitpid_n_pending(void);
