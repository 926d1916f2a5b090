// The KIST scheduler: each run asks the kernel once per pending channel how
// much its TCP socket can send soon, moves cells one at a time from the
// best channel in the heap (so circuit priorities count after every cell)
// until each socket's allowance is used, and pushes the connections' output
// into the kernel itself. Runs are spaced a few milliseconds apart so cells
// from many circuits meet in the heap. KISTLite takes the allowance from the
// channel's writable-cell count instead of the kernel.
#include "core/or/scheduler.h"
#include "core/or/scheduler_kist_internal.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/channel.h"
#include "core/or/channeltls.h"
#include "core/or/circuitmux.h"
#include "core/or/or_connection_st.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/math/fp.h"
#include "lib/net/socket.h"
#include "lib/time/compat_time.h"

namespace {

constexpr int KIST_SCHED_RUN_INTERVAL_DEFAULT = 10;
constexpr int KIST_SCHED_RUN_INTERVAL_MAX = 100;
constexpr ptrdiff_t HEAP_INDEX_OFFSET = offsetof(channel_t, sched_heap_idx);

int sched_run_interval = KIST_SCHED_RUN_INTERVAL_DEFAULT;
double sock_buf_size_factor = 1.0;
int kist_lite_mode = 0;
// Set once the kernel refuses the interfaces; kept for the process's life.
int kist_no_kernel_support = 0;
monotime_t scheduler_last_run;

// Keyed by channel; an entry lives until the channel leaves scheduling.
std::unordered_map<const channel_t *, socket_table_ent_t> socket_table;

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

// The OR connection under a TLS channel, or null.
or_connection_t *conn_of(channel_t *chan)
{
  return channel_tls_from_base(chan)->conn;
}

void set_scheduler_run_interval(void)
{
  const int old = sched_run_interval;
  sched_run_interval = kist_scheduler_run_interval();
  if (old != sched_run_interval)
    log_info(LD_SCHED, "Scheduler KIST changing its running interval from %d to %d", old,
             sched_run_interval);
}

// The channels given cells this run whose output still goes to the kernel.
class OutbufTable {
 public:
  // A run mostly takes cell after cell from one channel: the one last added
  // is known to be listed without a lookup.
  void add(channel_t *chan)
  {
    if (chan == last_added_)
      return;
    if (members_.insert(chan).second) {
      log_debug(LD_SCHED, "scheduler init outbuf info for chan=%lu", gid(chan));
      order_.push_back(chan);
    }
    last_added_ = chan;
  }
  void remove(channel_t *chan)
  {
    members_.erase(chan);
    if (chan == last_added_)
      last_added_ = nullptr;
  }
  // Pushes every channel still listed, then empties the table.
  template <typename Fn>
  void drain(Fn push)
  {
    for (channel_t *chan : order_) {
      if (!members_.erase(chan))
        continue;
      push(chan);
      log_debug(LD_SCHED, "Freeing outbuf table entry from chan=%lu", gid(chan));
    }
    order_.clear();
    last_added_ = nullptr;
  }

 private:
  channel_t *last_added_ = nullptr;
  std::unordered_set<channel_t *> members_;
  std::vector<channel_t *> order_;
};

int socket_can_write(const channel_t *chan)
{
  const socket_table_ent_t *ent = kist_socket_entry(chan);
  if (zub_bug_if_once(!ent)) {
    scheduler_bug_occurred(chan);
    return 1;
  }
  return socket_can_write_ent(ent);
}

void channel_write_to_kernel(channel_t *chan)
{
  or_connection_t *conn = conn_of(chan);
  if (zub_bug_if_once(!conn)) {
    scheduler_bug_occurred(chan);
    return;
  }
  log_debug(LD_SCHED, "Writing %lu bytes to kernel for chan %lu",
            static_cast<unsigned long>(connection_get_outbuf_len(&conn->base_)), gid(chan));
  connection_handle_write(&conn->base_, 0);
}

int channel_should_write_to_kernel(OutbufTable &table, channel_t *chan)
{
  table.add(chan);
  return kist_outbuf_over_early_push(chan);
}

void kist_scheduler_schedule(void)
{
  smartlist_t *pending = get_channels_pending();
  if (zub_bug_if_once(!pending))
    return;
  if (smartlist_len(pending) == 0)
    return;
  monotime_t now;
  monotime_get(&now);
  int64_t diff = monotime_diff_msec(&scheduler_last_run, &now);
  if (diff < 0) {
    log_info(LD_SCHED,
             "Monotonic time between now and last run of scheduler is negative: %ld. Setting "
             "diff to 0.",
             static_cast<long>(diff));
    diff = 0;
  }
  if (diff < sched_run_interval) {
    const int64_t wait_ms = sched_run_interval - diff;
    struct timeval next_run = {static_cast<time_t>(wait_ms / 1000),
                               static_cast<suseconds_t>((wait_ms % 1000) * 1000)};
    scheduler_ev_add(&next_run);
  } else {
    scheduler_ev_active();
  }
}

void kist_scheduler_run(void)
{
  smartlist_t *pending = get_channels_pending();
  if (zub_bug_if_once(!pending))
    return;

  SMARTLIST_FOREACH_BEGIN (pending, channel_t *, pchan) {
    auto [it, fresh] = socket_table.try_emplace(pchan, socket_table_ent_t{});
    socket_table_ent_t &ent = it->second;
    if (fresh) {
      ent.chan = pchan;
      log_debug(LD_SCHED, "scheduler init socket info for chan=%lu", gid(pchan));
    }
    ent.written = 0;
    update_socket_info_impl(&ent);
    log_debug(LD_SCHED,
              "chan=%lu updated socket info, limit: %lu, cwnd: %u, unacked: %u, notsent: %u, "
              "mss: %u",
              gid(pchan), static_cast<unsigned long>(ent.limit), ent.cwnd, ent.unacked,
              ent.notsent, ent.mss);
  } SMARTLIST_FOREACH_END(pchan);

  log_debug(LD_SCHED, "Running the scheduler. %d channels pending", smartlist_len(pending));
  OutbufTable outbufs;
  channel_t *prev_chan = nullptr;
  smartlist_t *to_readd = nullptr;

  while (smartlist_len(pending) > 0) {
    auto *chan = static_cast<channel_t *>(
        smartlist_pqueue_pop(pending, scheduler_compare_channels, HEAP_INDEX_OFFSET));
    if (zub_bug_if_once(!chan))
      continue;
    outbufs.add(chan);

    // A channel already holding a burst goes to the kernel as soon as the
    // run moves on from it.
    if (prev_chan && prev_chan != chan && channel_should_write_to_kernel(outbufs, prev_chan)) {
      channel_write_to_kernel(prev_chan);
      outbufs.remove(prev_chan);
    }

    // The socket's entry once this run's flush has charged it.
    const socket_table_ent_t *charged = nullptr;
    if (socket_can_write(chan)) {
      const int flushed = channel_flush_some_cells(chan, 1);
      if (!CHANNEL_IS_OPEN(chan)) {
        scheduler_set_channel_state(chan, SCHED_CHAN_IDLE);
        prev_chan = chan;
        continue;
      }
      if (flushed == 0) {
        log_debug(LD_SCHED,
                  "We didn't flush anything on a chan that we think can write and wants to "
                  "write. The channel's state is '%s' and in scheduler state '%s'. We're going "
                  "to mark it as waiting_for_cells (as that's most likely the issue) and stop "
                  "scheduling it this round.",
                  channel_state_to_string(chan->state),
                  get_scheduler_state_string(chan->scheduler_state));
        scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
        prev_chan = chan;
        continue;
      }
      socket_table_ent_t *ent = kist_socket_entry(chan);
      if (ent) {
        const int64_t old = int64_t(ent->written);
        ent->written += uint64_t(flushed) * KIST_CELL_COST;
        log_debug(LD_SCHED, "chan=%lu wrote %lu bytes, old was %li", gid(chan),
                  static_cast<unsigned long>(uint64_t(flushed) * KIST_CELL_COST),
                  static_cast<long>(old));
        charged = ent;
      }
    }

    if (circuitmux_num_cells(chan->cmux) == 0) {
      scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
    } else if (charged ? socket_can_write_ent(charged) : socket_can_write(chan)) {
      scheduler_set_channel_state(chan, SCHED_CHAN_PENDING);
      if (zub_bug_if_once(chan->sched_heap_idx != -1))
        scheduler_bug_occurred(chan);
      else
        smartlist_pqueue_add(pending, scheduler_compare_channels, HEAP_INDEX_OFFSET, chan);
    } else {
      // The allowance is used up: back in the heap for the next run.
      if (!to_readd)
        to_readd = smartlist_new();
      smartlist_add(to_readd, chan);
    }
    prev_chan = chan;
  }

  outbufs.drain(channel_write_to_kernel);

  log_debug(LD_SCHED, "len pending=%d, len to_readd=%d", smartlist_len(pending),
            to_readd ? smartlist_len(to_readd) : -1);
  if (to_readd) {
    SMARTLIST_FOREACH_BEGIN (to_readd, channel_t *, readd_chan) {
      scheduler_set_channel_state(readd_chan, SCHED_CHAN_PENDING);
      if (!smartlist_contains(pending, readd_chan))
        smartlist_pqueue_add(pending, scheduler_compare_channels, HEAP_INDEX_OFFSET, readd_chan);
    } SMARTLIST_FOREACH_END(readd_chan);
    smartlist_free(to_readd);
  }
  monotime_get(&scheduler_last_run);
}

void kist_free_all(void)
{
  for (const auto &[chan, ent] : socket_table)
    log_debug(LD_SCHED, "scheduler free socket info for chan=%lu", gid(chan));
  socket_table.clear();
}

void kist_on_channel_free_fn(const channel_t *chan)
{
  if (socket_table.erase(chan))
    log_debug(LD_SCHED, "Freeing socket table entry from chan=%lu", gid(chan));
}

void kist_scheduler_on_new_consensus(void)
{
  set_scheduler_run_interval();
}

void kist_scheduler_on_new_options(void)
{
  sock_buf_size_factor = get_options()->KISTSockBufSizeFactor;
  set_scheduler_run_interval();
}

void kist_scheduler_init(void)
{
  monotime_get(&scheduler_last_run);
  kist_scheduler_on_new_options();
  if (sched_run_interval == 0) {
    zub_unreachable_once();
    log_warn(LD_SCHED,
             "We are initing the KIST scheduler and noticed the KISTSchedRunInterval is telling "
             "us to not use KIST. That's weird! We'll continue using KIST, but at %dms.",
             KIST_SCHED_RUN_INTERVAL_DEFAULT);
    sched_run_interval = KIST_SCHED_RUN_INTERVAL_DEFAULT;
  }
}

scheduler_t kist_scheduler = {
    SCHEDULER_KIST,          kist_scheduler_init,      kist_free_all,
    kist_scheduler_schedule, kist_scheduler_run,       kist_scheduler_on_new_consensus,
    kist_on_channel_free_fn, kist_scheduler_on_new_options,
};

}  // namespace

uint64_t kist_socket_limit(uint32_t cwnd, uint32_t unacked, uint32_t mss, uint32_t notsent,
                           double factor)
{
  const int64_t tcp_space = cwnd >= unacked ? (int64_t(cwnd) - unacked) * int64_t(mss) : 0;
  const int64_t extra = clamp_double_to_int64(double(cwnd) * mss * factor) - int64_t(notsent);
  const int64_t limit = tcp_space + extra;
  return limit < 0 ? 0 : uint64_t(limit);
}

void update_socket_info_impl(socket_table_ent_t *ent)
{
  channel_t *chan = ent->chan;
  or_connection_t *conn = conn_of(chan);
  if (!kist_no_kernel_support && !kist_lite_mode && conn && SOCKET_OK(conn->base_.s)) {
    struct tcp_info tcp;
    socklen_t len = sizeof(tcp);
    int notsent = 0;
    const int sock = conn->base_.s;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &tcp, &len) == 0 &&
        ioctl(sock, SIOCOUTQNSD, &notsent) == 0) {
      ent->cwnd = tcp.tcpi_snd_cwnd;
      ent->unacked = tcp.tcpi_unacked;
      ent->mss = tcp.tcpi_snd_mss;
      ent->notsent = notsent < 0 ? 0 : uint32_t(notsent);
      ent->limit =
          kist_socket_limit(ent->cwnd, ent->unacked, ent->mss, ent->notsent, sock_buf_size_factor);
      return;
    }
    if (errno == EINVAL) {
      log_notice(LD_SCHED,
                 "Looks like our kernel doesn't have the support for KIST anymore. We will "
                 "fallback to the naive approach. Remove KIST from the Schedulers list to "
                 "disable.");
      kist_no_kernel_support = 1;
    }
  }
  ent->cwnd = ent->unacked = ent->mss = ent->notsent = 0;
  ent->limit = uint64_t(channel_num_cells_writeable(chan)) * (chan->wide_circ_ids ? 543 : 541);
}

int socket_can_write_ent(const socket_table_ent_t *ent)
{
  return int64_t(ent->limit) - int64_t(ent->written) > int64_t(KIST_CELL_COST) - 1;
}

socket_table_ent_t *kist_socket_entry(const channel_t *chan)
{
  auto it = socket_table.find(chan);
  return it == socket_table.end() ? nullptr : &it->second;
}

int kist_outbuf_over_early_push(channel_t *chan)
{
  or_connection_t *conn = conn_of(chan);
  if (zub_bug_if_once(!conn)) {
    scheduler_bug_occurred(chan);
    return 0;
  }
  return connection_get_outbuf_len(&conn->base_) > KIST_EARLY_PUSH_BYTES;
}

int kist_scheduler_run_interval(void)
{
  const int option = get_options()->KISTSchedRunInterval;
  if (option) {
    log_debug(LD_SCHED, "Found KISTSchedRunInterval=%d in zubrc. Using that.", option);
    return option;
  }
  log_debug(LD_SCHED, "KISTSchedRunInterval=0, turning to the consensus.");
  return networkstatus_get_param(nullptr, "KISTSchedRunInterval", KIST_SCHED_RUN_INTERVAL_DEFAULT,
                                 0, KIST_SCHED_RUN_INTERVAL_MAX);
}

scheduler_t *get_kist_scheduler(void)
{
  return &kist_scheduler;
}

int scheduler_can_use_kist(void)
{
  if (kist_no_kernel_support)
    return 0;
  const int interval = kist_scheduler_run_interval();
  log_debug(LD_SCHED, "Determined KIST sched_run_interval should be %d. Can%s use KIST.",
            interval, interval > 0 ? "" : " not");
  return interval > 0;
}

void scheduler_kist_set_full_mode(void)
{
  kist_lite_mode = 0;
  kist_scheduler.type = SCHEDULER_KIST;
  log_info(LD_SCHED, "Setting KIST scheduler with kernel support (KIST mode)");
}

void scheduler_kist_set_lite_mode(void)
{
  kist_lite_mode = 1;
  kist_scheduler.type = SCHEDULER_KIST_LITE;
  log_info(LD_SCHED, "Setting KIST scheduler without kernel support (KISTLite mode)");
}
