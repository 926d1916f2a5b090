#pragma once
// Keeps a copy of a hook table (or of any other global a test changes) and
// puts it back when it goes, so a test may replace entries (or reset the
// whole table) freely in between:
//
//   HookRestore<networkstatus_hooks_t> restore(networkstatus_hooks());
//   networkstatus_hooks()->consensus_changed = record;

template <class T>
class HookRestore {
 public:
  explicit HookRestore(T *table) : table_(table), saved_(*table) {}
  ~HookRestore() { *table_ = saved_; }
  HookRestore(const HookRestore &) = delete;
  HookRestore &operator=(const HookRestore &) = delete;
  // The table as it was when this guard was made.
  const T &saved() const { return saved_; }

 private:
  T *table_;
  T saved_;
};
