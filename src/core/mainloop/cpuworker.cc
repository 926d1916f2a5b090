#include "core/mainloop/cpuworker.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "core/crypto/onion.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_queue.h"
#include "core/mainloop/cpuworker_internal.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/intmath/weakrng.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/time/compat_time.h"

#define CPUWORKER_REQUEST_MAGIC 0xDA4AFEEDu
#define CPUWORKER_REPLY_MAGIC 0x5EEDF00Du
#define MAX_ONION_HANDSHAKE_TYPE ONION_HANDSHAKE_TYPE_NTOR
#define CPUWORKER_KEYS_LEN 72
#define MAX_BELIEVABLE_ONIONSKIN_DELAY (2 * 1000 * 1000)
#define ONIONSKIN_TOTALS_HALVE_AT 500000
#define ALWAYS_TIME_THRESHOLD 4096
#define TIME_ONE_IN 128

struct worker_state_s {
  int generation;
  server_onion_keys_t *onion_keys;
};

struct cpuworker_request_t {
  uint32_t magic;
  unsigned timed : 1;
  // Monotonic microseconds when queued: a step of the wall clock must not
  // make a span negative.
  uint64_t started_at;
  create_cell_t create_cell;
};

struct cpuworker_reply_t {
  uint32_t magic;
  uint8_t success;
  unsigned timed : 1;
  uint16_t handshake_type;
  uint64_t started_at;
  uint32_t n_usec;
  created_cell_t created_cell;
  uint8_t keys[CPUWORKER_KEYS_LEN];
  uint8_t rend_auth_material[DIGEST_LEN];
};

struct cpuworker_job_t {
  or_circuit_t *circ;
  union {
    cpuworker_request_t request;
    cpuworker_reply_t reply;
  } u;
};

namespace {
replyqueue_t *replyqueue;
threadpool_t *threadpool;
int max_pending_tasks = 128;
int total_pending_tasks;
zub_weak_rng_t request_sample_rng;
onionskin_totals_t totals[MAX_ONION_HANDSHAKE_TYPE + 1];
cpuworker_hooks_t hooks;

void *worker_state_new(void *)
{
  auto *ws = zub_new_zero<worker_state_s>();
  ws->onion_keys = server_onion_keys_new();
  return ws;
}

void worker_state_free_void(void *arg)
{
  auto *ws = static_cast<worker_state_s *>(arg);
  if (!ws)
    return;
  server_onion_keys_free(ws->onion_keys);
  zub_free(ws);
}

workqueue_reply_t update_state_threadfn(void *state_, void *work_)
{
  auto *state = static_cast<worker_state_s *>(state_);
  auto *update = static_cast<worker_state_s *>(work_);
  server_onion_keys_free(state->onion_keys);
  state->onion_keys = update->onion_keys;
  update->onion_keys = nullptr;
  worker_state_free_void(update);
  ++state->generation;
  return WQ_RPL_REPLY;
}

void queue_pending_tasks(void);

void reply_queue_cb(threadpool_t *) {}

bool should_time_request(uint16_t type)
{
  if (type > MAX_ONION_HANDSHAKE_TYPE)
    return false;
  if (totals[type].n < ALWAYS_TIME_THRESHOLD)
    return true;
  return zub_weak_random_range(&request_sample_rng, TIME_ONE_IN) == 0;
}

uint8_t created_type_for(uint8_t create_type)
{
  switch (create_type) {
  case CELL_CREATE:
    return CELL_CREATED;
  case CELL_CREATE_FAST:
    return CELL_CREATED_FAST;
  case CELL_CREATE2:
    return CELL_CREATED2;
  default:
    zub_require_unreached();
  }
}

workqueue_reply_t cpuworker_onion_handshake_threadfn(void *state_, void *work_)
{
  auto *state = static_cast<worker_state_s *>(state_);
  auto *job = static_cast<cpuworker_job_t *>(work_);
  cpuworker_request_t req;
  cpuworker_reply_t rpl;
  memcpy(&req, &job->u.request, sizeof(req));
  zub_require(req.magic == CPUWORKER_REQUEST_MAGIC);
  memset(&rpl, 0, sizeof(rpl));
  rpl.timed = req.timed;
  rpl.started_at = req.started_at;
  rpl.handshake_type = req.create_cell.handshake_type;
  uint64_t start_usec = 0;
  if (req.timed)
    start_usec = monotime_absolute_usec();

  const int n = onion_skin_server_handshake(
      req.create_cell.handshake_type, req.create_cell.onionskin, req.create_cell.handshake_len,
      state->onion_keys, rpl.created_cell.reply, rpl.keys, CPUWORKER_KEYS_LEN,
      rpl.rend_auth_material);
  if (n < 0) {
    log_debug(LD_OR, "onion_skin_server_handshake failed.");
    memset(&rpl, 0, sizeof(rpl));
  } else {
    log_debug(LD_OR, "onion_skin_server_handshake succeeded.");
    rpl.created_cell.handshake_len = uint16_t(n);
    rpl.created_cell.cell_type = created_type_for(req.create_cell.cell_type);
    rpl.success = 1;
  }
  rpl.magic = CPUWORKER_REPLY_MAGIC;
  if (req.timed) {
    const uint64_t end_usec = monotime_absolute_usec();
    const uint64_t span = end_usec >= start_usec ? end_usec - start_usec : 0;
    rpl.n_usec = span > MAX_BELIEVABLE_ONIONSKIN_DELAY ? MAX_BELIEVABLE_ONIONSKIN_DELAY
                                                       : uint32_t(span);
  }
  memcpy(&job->u.reply, &rpl, sizeof(rpl));
  memwipe(&req, 0, sizeof(req));
  memwipe(&rpl, 0, sizeof(rpl));
  return WQ_RPL_REPLY;
}

void cpuworker_onion_handshake_replyfn(void *work_)
{
  auto *job = static_cast<cpuworker_job_t *>(work_);
  cpuworker_reply_t rpl;
  or_circuit_t *circ = nullptr;

  zub_require(total_pending_tasks > 0);
  --total_pending_tasks;
  memcpy(&rpl, &job->u.reply, sizeof(rpl));
  zub_require(rpl.magic == CPUWORKER_REPLY_MAGIC);

  if (rpl.timed && rpl.success && rpl.handshake_type <= MAX_ONION_HANDSHAKE_TYPE) {
    const int64_t queued = int64_t(monotime_absolute_usec()) - int64_t(rpl.started_at);
    cpuworker_note_timing(rpl.handshake_type, rpl.n_usec, queued);
  }

  circ = job->circ;
  log_debug(LD_OR, "Unpacking cpuworker reply %p, circ=%p, success=%d", static_cast<void *>(job),
            static_cast<void *>(circ), int(rpl.success));

  if (circ->base_.magic == DEAD_CIRCUIT_MAGIC) {
    log_debug(LD_OR, "Circuit died while reply was pending. Freeing memory.");
    circ->base_.magic = 0;
    zub_free(circ);
    goto done;
  }
  circ->workqueue_entry = nullptr;
  if (circ->base_.marked_for_close) {
    log_debug(LD_OR, "circuit is already marked.");
    goto done;
  }
  if (!rpl.success) {
    log_debug(LD_OR, "decoding onionskin failed. (Old key or bad software.) Closing.");
    hooks.circuit_mark_for_close_(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL, __LINE__,
                                  __FILE__);
    goto done;
  }
  if (hooks.onionskin_answer(circ, &rpl.created_cell, reinterpret_cast<const char *>(rpl.keys),
                             CPUWORKER_KEYS_LEN, rpl.rend_auth_material) < 0) {
    log_warn(LD_OR, "onionskin_answer failed. Closing.");
    hooks.circuit_mark_for_close_(&circ->base_, END_CIRC_REASON_INTERNAL, __LINE__,
                                  __FILE__);
    goto done;
  }
  log_debug(LD_OR, "onionskin_answer succeeded. Yay.");

done:
  memwipe(&rpl, 0, sizeof(rpl));
  memwipe(job, 0, sizeof(*job));
  zub_free(job);
  queue_pending_tasks();
}

void queue_pending_tasks(void)
{
  while (total_pending_tasks < max_pending_tasks) {
    create_cell_t *onionskin = nullptr;
    or_circuit_t *circ = onion_next_task(&onionskin);
    if (!circ)
      return;
    if (assign_onionskin_to_cpuworker(circ, onionskin) < 0)
      log_info(LD_OR, "assign_to_cpuworker failed. Ignoring.");
  }
}
} // namespace

void cpu_init(void)
{
  if (!replyqueue) {
    replyqueue = replyqueue_new(0);
    zub_require(replyqueue);
  }
  if (!threadpool) {
    const int n_threads = get_num_cpus(get_options()) + 1;
    threadpool = threadpool_new(n_threads, replyqueue, worker_state_new, worker_state_free_void,
                                nullptr);
    zub_require(threadpool);
    const int r = threadpool_register_reply_event(threadpool, reply_queue_cb);
    zub_require(r == 0);
  }
  max_pending_tasks = get_num_cpus(get_options()) * 64;
  crypto_seed_weak_rng(&request_sample_rng);
}

void cpuworkers_rotate_keyinfo(void)
{
  if (!threadpool)
    return;
  if (threadpool_queue_update(threadpool, worker_state_new, update_state_threadfn,
                              worker_state_free_void, nullptr) < 0)
    log_warn(LD_OR, "Failed to queue key update for worker threads.");
}

int assign_onionskin_to_cpuworker(or_circuit_t *circ, create_cell_t *onionskin)
{
  if (!circ->p_chan) {
    log_info(LD_OR, "circ->p_chan gone. Failing circ.");
    zub_free(onionskin);
    return -1;
  }
  if (total_pending_tasks >= max_pending_tasks) {
    log_debug(LD_OR, "No idle cpuworkers. Queuing.");
    if (onion_pending_add(circ, onionskin) < 0) {
      zub_free(onionskin);
      return -1;
    }
    return 0;
  }
  if (!hooks.channel_is_client(circ->p_chan))
    rep_hist_note_circuit_handshake_assigned(onionskin->handshake_type);

  cpuworker_request_t req;
  memset(&req, 0, sizeof(req));
  req.magic = CPUWORKER_REQUEST_MAGIC;
  req.timed = should_time_request(onionskin->handshake_type);
  memcpy(&req.create_cell, onionskin, sizeof(create_cell_t));
  zub_free(onionskin);
  if (req.timed)
    req.started_at = monotime_absolute_usec();

  auto *job = zub_new_zero<cpuworker_job_t>();
  job->circ = circ;
  memcpy(&job->u.request, &req, sizeof(req));
  memwipe(&req, 0, sizeof(req));

  ++total_pending_tasks;
  workqueue_entry_t *queue_entry =
      threadpool_queue_work_priority(threadpool, WQ_PRI_HIGH, cpuworker_onion_handshake_threadfn,
                                     cpuworker_onion_handshake_replyfn, job);
  if (!queue_entry) {
    log_warn(LD_BUG, "Couldn't queue work on threadpool");
    --total_pending_tasks;
    memwipe(job, 0, sizeof(*job));
    zub_free(job);
    return -1;
  }
  log_debug(LD_OR, "Queued task %p (qe=%p, circ=%p)", static_cast<void *>(job),
            static_cast<void *>(queue_entry), static_cast<void *>(circ));
  circ->workqueue_entry = queue_entry;
  return 0;
}

void cpuworker_cancel_circ_handshake(or_circuit_t *circ)
{
  if (!circ->workqueue_entry)
    return;
  auto *job = static_cast<cpuworker_job_t *>(workqueue_entry_cancel(circ->workqueue_entry));
  if (job) {
    memwipe(job, 0xE0, sizeof(*job));
    zub_free(job);
    zub_require(total_pending_tasks > 0);
    --total_pending_tasks;
    circ->workqueue_entry = nullptr;
  }
}

workqueue_entry_t *cpuworker_queue_work(workqueue_priority_t priority,
                                        workqueue_reply_t (*fn)(void *, void *),
                                        void (*reply_fn)(void *), void *arg)
{
  zub_require(threadpool);
  return threadpool_queue_work_priority(threadpool, priority, fn, reply_fn, arg);
}

uint64_t estimated_usec_for_onionskins(uint32_t n_requests, uint16_t onionskin_type)
{
  if (onionskin_type > MAX_ONION_HANDSHAKE_TYPE)
    return 1000 * uint64_t(n_requests);
  const onionskin_totals_t &t = totals[onionskin_type];
  if (t.n < 100)
    return 1000 * uint64_t(n_requests);
  return uint64_t(n_requests) * t.usec / t.n;
}

void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name)
{
  if (onionskin_type < 0 || onionskin_type > MAX_ONION_HANDSHAKE_TYPE)
    return;
  const onionskin_totals_t &t = totals[onionskin_type];
  if (t.n == 0 || t.usec == 0 || t.overhead_usec == 0)
    return;
  const uint64_t overhead = t.overhead_usec - t.usec;
  const uint32_t avg = uint32_t(overhead / t.n);
  if (avg == 0)
    return;
  const double relative = double(overhead) / double(t.usec) * 100;
  log_fn(severity, LD_OR, "%s onionskins have averaged %u usec overhead (%.2f%%) in cpuworker code ",
         onionskin_type_name, unsigned(avg), relative);
}

void cpuworker_note_timing(uint16_t type, uint32_t n_usec, int64_t queue_to_reply_usec)
{
  if (type > MAX_ONION_HANDSHAKE_TYPE || queue_to_reply_usec < 0 ||
      queue_to_reply_usec >= MAX_BELIEVABLE_ONIONSKIN_DELAY)
    return;
  onionskin_totals_t &t = totals[type];
  ++t.n;
  t.usec += n_usec;
  t.overhead_usec += uint64_t(queue_to_reply_usec);
  if (t.n >= ONIONSKIN_TOTALS_HALVE_AT) {
    t.n /= 2;
    t.usec /= 2;
    t.overhead_usec /= 2;
  }
}

cpuworker_hooks_t *cpuworker_hooks(void)
{
  return &hooks;
}

void cpuworker_hooks_reset(void)
{
  hooks = cpuworker_hooks_t{};
}

onionskin_totals_t *cpuworker_totals_for_testing(uint16_t type)
{
  return type <= MAX_ONION_HANDSHAKE_TYPE ? &totals[type] : nullptr;
}

int cpuworker_total_pending_tasks(void) { return total_pending_tasks; }
int cpuworker_max_pending_tasks(void) { return max_pending_tasks; }
threadpool_t *cpuworker_get_threadpool(void) { return threadpool; }

int cpuworker_state_generation(const void *state)
{
  return static_cast<const worker_state_s *>(state)->generation;
}
