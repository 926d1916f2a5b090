#include "ext/timeouts/timeout.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr int WHEEL_BIT = 6;
constexpr int WHEEL_LEN = 1 << WHEEL_BIT;
constexpr int WHEEL_NUM = 6;  // 2^36 ticks before the top level aliases
constexpr timeout_t WHEEL_MASK = WHEEL_LEN - 1;

void list_insert(timeout **head, timeout *to)
{
  to->next = *head;
  if (*head)
    (*head)->pprev = &to->next;
  *head = to;
  to->pprev = head;
  to->pending = head;
}

void list_remove(timeout *to)
{
  *to->pprev = to->next;
  if (to->next)
    to->next->pprev = to->pprev;
  to->next = nullptr;
  to->pprev = nullptr;
  to->pending = nullptr;
}

}  // namespace

struct timeouts {
  timeout *wheel[WHEEL_NUM][WHEEL_LEN];
  uint64_t occupied[WHEEL_NUM];  // bit s set when wheel[level][s] is non-empty
  // Expired timeouts in delivery order: a singly linked FIFO would lose the
  // O(1) unlink, so keep a head list plus a tail pointer.
  timeout *expired;
  timeout **expired_tail;
  timeout_t curtime;
};

namespace {

void expired_append(timeouts *T, timeout *to)
{
  to->next = nullptr;
  to->pprev = T->expired_tail;
  *T->expired_tail = to;
  T->expired_tail = &to->next;
  to->pending = &T->expired;
}

void unlink_any(timeouts *T, timeout *to)
{
  if (to->pending == &T->expired) {
    if (T->expired_tail == &to->next)
      T->expired_tail = to->pprev;
    list_remove(to);
    return;
  }
  timeout **head = to->pending;
  list_remove(to);
  // Clear the slot's occupied bit when its list became empty.
  if (!*head) {
    const auto idx = size_t(head - &T->wheel[0][0]);
    T->occupied[idx / WHEEL_LEN] &= ~(uint64_t(1) << (idx % WHEEL_LEN));
  }
}

void place(timeouts *T, timeout *to)
{
  if (to->expires <= T->curtime) {
    expired_append(T, to);
    return;
  }
  // The level is the highest 6-bit group in which expiry and now differ.
  const int high_bit = 63 - std::countl_zero(to->expires ^ T->curtime);
  int level = high_bit / WHEEL_BIT;
  if (level >= WHEEL_NUM)
    level = WHEEL_NUM - 1;
  const int slot = int((to->expires >> (level * WHEEL_BIT)) & WHEEL_MASK);
  list_insert(&T->wheel[level][slot], to);
  T->occupied[level] |= uint64_t(1) << slot;
}

// Bits of the slots strictly after `from` up to and including `to` (mod 64).
uint64_t slot_range(int from, int to)
{
  if (from == to)
    return 0;
  uint64_t mask = 0;
  for (int s = (from + 1) & int(WHEEL_MASK);; s = (s + 1) & int(WHEEL_MASK)) {
    mask |= uint64_t(1) << s;
    if (s == to)
      break;
  }
  return mask;
}

}  // namespace

timeouts *timeouts_open(int *error)
{
  auto *T = static_cast<timeouts *>(calloc(1, sizeof(timeouts)));
  if (!T) {
    if (error)
      *error = errno ? errno : ENOMEM;
    return nullptr;
  }
  T->expired_tail = &T->expired;
  return T;
}

void timeouts_close(timeouts *T)
{
  if (!T)
    return;
  for (auto &level : T->wheel)
    for (auto &slot : level)
      while (slot)
        list_remove(slot);
  while (T->expired)
    list_remove(T->expired);
  free(T);
}

timeout *timeout_init(timeout *to, int flags)
{
  *to = timeout{};
  to->flags = flags;
  return to;
}

void timeouts_del(timeouts *T, timeout *to)
{
  if (to->pending)
    unlink_any(T, to);
}

void timeouts_sched(timeouts *T, timeout *to, timeout_t expires)
{
  timeouts_del(T, to);
  to->expires = expires;
  place(T, to);
}

void timeouts_update(timeouts *T, timeout_t curtime)
{
  if (curtime <= T->curtime)
    return;
  const timeout_t old = T->curtime;
  T->curtime = curtime;

  timeout **first_new = T->expired_tail;
  timeout *moving = nullptr;
  for (int level = 0; level < WHEEL_NUM; ++level) {
    const int shift = level * WHEEL_BIT;
    const timeout_t old_pos = old >> shift, new_pos = curtime >> shift;
    if (old_pos == new_pos)
      break;  // higher levels cannot have moved either
    uint64_t passed;
    if (new_pos - old_pos >= WHEEL_LEN)
      passed = ~uint64_t(0);
    else
      passed = slot_range(int(old_pos & WHEEL_MASK), int(new_pos & WHEEL_MASK));
    passed &= T->occupied[level];
    while (passed) {
      const int s = std::countr_zero(passed);
      passed &= passed - 1;
      while (timeout *to = T->wheel[level][s]) {
        list_remove(to);
        to->next = moving;
        moving = to;
      }
      T->occupied[level] &= ~(uint64_t(1) << s);
    }
  }
  while (moving) {
    timeout *to = moving;
    moving = to->next;
    place(T, to);
  }

  // Deliver what just expired in order of expiry.
  if (*first_new && (*first_new)->next) {
    std::vector<timeout *> batch;
    for (timeout *to = *first_new; to; to = to->next)
      batch.push_back(to);
    std::stable_sort(batch.begin(), batch.end(),
                     [](const timeout *a, const timeout *b) { return a->expires < b->expires; });
    T->expired_tail = first_new;
    *first_new = nullptr;
    for (timeout *to : batch)
      expired_append(T, to);
  }
}

timeout_t timeouts_current(const timeouts *T)
{
  return T->curtime;
}

timeout_t timeouts_timeout(timeouts *T)
{
  if (T->expired)
    return 0;
  timeout_t best = TIMEOUT_MAX;
  for (int level = 0; level < WHEEL_NUM; ++level) {
    uint64_t occ = T->occupied[level];
    if (!occ)
      continue;
    if (level < WHEEL_NUM - 1) {
      // Below the top level every timeout lies ahead of the current slot,
      // so the first occupied slot holds the level's earliest expiry.
      const int pos = int((T->curtime >> (level * WHEEL_BIT)) & WHEEL_MASK);
      occ &= ~((uint64_t(2) << pos) - 1);
      if (!occ)
        continue;
      occ &= ~(occ - 1);
    }
    while (occ) {
      const int s = std::countr_zero(occ);
      occ &= occ - 1;
      for (const timeout *to = T->wheel[level][s]; to; to = to->next)
        best = std::min(best, to->expires - T->curtime);
    }
  }
  return best;
}

timeout *timeouts_get(timeouts *T)
{
  timeout *to = T->expired;
  if (!to)
    return nullptr;
  if (T->expired_tail == &to->next)
    T->expired_tail = &T->expired;
  list_remove(to);
  return to;
}
