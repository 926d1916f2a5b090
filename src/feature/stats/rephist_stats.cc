// The relay's own statistics (exit ports, connection directions, cell
// queues, onion-service activity, served descriptors): 24-hour intervals,
// each finished one written to its file in the "stats" directory.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/config/options.h"
#include "core/or/circuit.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/intmath/intmath.h"
#include "lib/math/laplace.h"
#include "lib/string/printf.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr time_t kInterval = 86400;

// Exit ports: bytes and streams by port while the statistic runs.
time_t start_of_exit_stats_interval = 0;
// Allocated only while the statistic runs, with one slot per possible uint16_t value, so a port
// indexes them without a bounds check.
std::unique_ptr<uint64_t[]> exit_bytes_read, exit_bytes_written;
std::unique_ptr<uint32_t[]> exit_streams;

// Connection directions.
time_t start_of_conn_stats_interval = 0;
// End of the current ten-second window, or 0 until the first bytes are noted after a start.
time_t bidi_next_interval = 0;
// These count connections per window, not distinct connections: one that stays busy through three
// windows adds three.
uint32_t below_threshold = 0, mostly_read = 0, mostly_written = 0, both_read_and_written = 0;
struct bidi_map_entry_t {
  uint64_t read, written;
};
// Hashes only the low 32 bits. Ids that differ only above them share a bucket but remain separate
// entries, because the map still compares the full id.
struct LowBitsHash {
  size_t operator()(uint64_t id) const { return size_t(uint32_t(id)); }
};
std::unordered_map<uint64_t, bidi_map_entry_t, LowBitsHash> bidi_map;

// Cell queues: one record per relayed circuit.
time_t start_of_buffer_stats_interval = 0;
struct circ_buffer_stats_t {
  double mean_num_cells_in_queue;
  double mean_time_cells_in_queue;  // milliseconds
  uint32_t processed_cells;
};
std::vector<circ_buffer_stats_t> circuits_for_buffer_stats;

// Onion services: cells relayed as a rendezvous point and the services
// whose descriptors were stored. The record outlives a stop.
time_t start_of_hs_stats_interval = 0;
struct hs_stats_t {
  uint64_t rp_relay_cells_seen = 0;
  std::unordered_set<std::string> onions_seen_this_period;
};
std::unique_ptr<hs_stats_t> hs_stats;
// Null selects crypto_rand_double.
double (*uniform_source)(void) = nullptr;

// Served descriptors, by digest.
time_t start_of_served_descs_stats_interval = 0;
std::unique_ptr<std::unordered_map<std::string, int>> served_descs;
uint64_t total_descriptor_downloads = 0;

// Rounds up to a multiple of m, which must not be zero: with m = 1024, 1500 becomes 2048, while
// 2048 and 0 stay as they are.
constexpr uint64_t round_up(uint64_t n, uint64_t m)
{
  return n % m ? (n / m + 1) * m : n;
}

// The timestamp is the end of the interval, not its start; the length in parentheses is what lets
// a reader work back to the start.
std::string section_head(const char *keyword, time_t start, time_t now)
{
  char t[ISO_TIME_LEN + 1];
  format_iso_time(t, now);
  return std::string(keyword) + " " + t + " (" + std::to_string(int(now - start)) + " s)";
}

// True when the interval that began at `start` has lasted a day.
bool due(time_t start, time_t now)
{
  // With start 1000 this first holds at 87400, exactly 86400 seconds later, since 1000 + 86399
  // must be less than now.
  return start + kInterval - 1 < now;
}

// Writes `text` to stats/fname, after making sure the directory is there.
void write_stats(const char *fname, const std::string &text, const char *descr)
{
  // Without both hooks, or when the directory check fails, the text is dropped silently. The
  // callers have already begun their next interval by then, so that text is not tried again.
  rephist_hooks_t *h = rephist_hooks();
  if (!h->check_or_create_data_subdir || !h->write_to_data_subdir)
    return;
  if (h->check_or_create_data_subdir("stats") < 0)
    return;
  (void)h->write_to_data_subdir("stats", fname, text.c_str(), descr);
}

// Closes a window by sorting its connections into the four counters and emptying the map. Below
// 20480 bytes in total nothing is said about direction. Above that, one side must be at least ten
// times the other: 30000 read and 3000 written is mostly read, 29999 read and 3000 written counts
// as both.
void bidi_classify_all(void)
{
  for (const auto &[id, e] : bidi_map) {
    if (e.read + e.written < 20480)
      ++below_threshold;
    else if (e.read >= 10 * e.written)
      ++mostly_read;
    else if (e.written >= 10 * e.read)
      ++mostly_written;
    else
      ++both_read_and_written;
  }
  bidi_map.clear();
}

}  // namespace

// Serves as start and as reset: make_unique zeroes the new arrays and the old ones are released.
// `now` must not be 0, because a start of 0 means that the statistic is off.
void rep_hist_exit_stats_init(time_t now)
{
  start_of_exit_stats_interval = now;
  exit_bytes_read = std::make_unique<uint64_t[]>(65536);
  exit_bytes_written = std::make_unique<uint64_t[]>(65536);
  exit_streams = std::make_unique<uint32_t[]>(65536);
}

// Clearing the start along with the arrays matters, as the note functions test only the start
// before they index.
void rep_hist_exit_stats_term(void)
{
  start_of_exit_stats_interval = 0;
  exit_bytes_read.reset();
  exit_bytes_written.reset();
  exit_streams.reset();
}

void rep_hist_note_exit_stream_opened(uint16_t port)
{
  if (!start_of_exit_stats_interval)
    return;
  ++exit_streams[port];
  log_debug(LD_HIST, "Opened exit stream to port %d", int(port));
}

// Written comes before read here, the reverse of rep_hist_conn_stats_note_bytes; both are
// uint64_t, so swapped arguments would compile.
void rep_hist_exit_stats_note_bytes(uint16_t port, uint64_t num_written, uint64_t num_read)
{
  if (!start_of_exit_stats_interval)
    return;
  exit_bytes_written[port] += num_written;
  exit_bytes_read[port] += num_read;
}

// Builds the text without changing any counter. Returns null when the statistic is off, otherwise
// a string that the caller releases with zub_free.
char *rep_hist_format_exit_stats(time_t now)
{
  if (!start_of_exit_stats_interval)
    return nullptr;
  zub_require(now >= start_of_exit_stats_interval);
  uint64_t total_read = 0, total_written = 0, total_streams = 0;
  // The ten ports of most traffic; a port replaces the smallest kept one
  // only when strictly larger.
  std::vector<uint32_t> top;
  // Starts at 1, so whatever was noted for port 0 is in neither the list nor the totals.
  for (uint32_t p = 1; p < 65536; ++p) {
    total_read += exit_bytes_read[p];
    total_written += exit_bytes_written[p];
    total_streams += exit_streams[p];
    const uint64_t volume = exit_bytes_read[p] + exit_bytes_written[p];
    // A port with streams but no bytes is not listed, yet its streams are already in the total and
    // so end up under "other".
    if (!volume)
      continue;
    if (top.size() < 10) {
      top.push_back(p);
      continue;
    }
    size_t smallest = 0;
    for (size_t i = 1; i < top.size(); ++i)
      if (exit_bytes_read[top[i]] + exit_bytes_written[top[i]] <
          exit_bytes_read[top[smallest]] + exit_bytes_written[top[smallest]])
        smallest = i;
    if (volume > exit_bytes_read[top[smallest]] + exit_bytes_written[top[smallest]])
      top[smallest] = p;
  }
  // Replacements put ports in arbitrary slots, so the list is sorted again to print by port
  // number.
  std::sort(top.begin(), top.end());
  std::string written, read, streams;
  // "other" is what remains after subtracting the exact counts of the listed ports, and is rounded
  // only at the end. If port 80 wrote 1500 bytes and an unlisted port 100, the line reads
  // 80=2,other=1.
  uint64_t other_read = total_read, other_written = total_written, other_streams = total_streams;
  // The trailing comma is right for any number of ports, because "other=" always follows; with no
  // ports the list is just "other=0".
  const auto add = [](std::string &list, uint32_t port, uint64_t value) {
    list += std::to_string(port) + "=" + std::to_string(value) + ",";
  };
  for (uint32_t p : top) {
    if (exit_bytes_written[p]) {
      add(written, p, round_up(exit_bytes_written[p], 1024) / 1024);
      other_written -= exit_bytes_written[p];
    }
    if (exit_bytes_read[p]) {
      add(read, p, round_up(exit_bytes_read[p], 1024) / 1024);
      other_read -= exit_bytes_read[p];
    }
    if (exit_streams[p]) {
      // Stream counts go up to a multiple of 4, so 5 streams are shown as 8.
      add(streams, p, round_up(exit_streams[p], 4));
      other_streams -= exit_streams[p];
    }
  }
  written += "other=" + std::to_string(round_up(other_written, 1024) / 1024);
  read += "other=" + std::to_string(round_up(other_read, 1024) / 1024);
  streams += "other=" + std::to_string(uint32_t(round_up(other_streams, 4)));
  const std::string text = section_head("exit-stats-end", start_of_exit_stats_interval, now) +
                           "\nexit-kibibytes-written " + written + "\nexit-kibibytes-read " +
                           read + "\nexit-streams-opened " + streams + "\n";
  return zub_strdup(text.c_str());
}

// Returns when the next write is due, or 0 when the statistic is off. The other write functions
// here keep to the same convention.
time_t rep_hist_exit_stats_write(time_t now)
{
  if (!start_of_exit_stats_interval)
    return 0;
  if (!due(start_of_exit_stats_interval, now))
    return start_of_exit_stats_interval + kInterval;
  log_info(LD_HIST, "Writing exit port statistics to disk.");
  // The text must be built before the init call, which replaces the arrays and moves the start.
  char *text = rep_hist_format_exit_stats(now);
  rep_hist_exit_stats_init(now);
  write_stats("exit-stats", text, "exit port statistics");
  zub_free(text);
  return start_of_exit_stats_interval + kInterval;
}

// Also drops the connections of the window still open, so their bytes are in no counter of either
// interval.
void rep_hist_conn_stats_init(time_t now)
{
  start_of_conn_stats_interval = now;
  below_threshold = mostly_read = mostly_written = both_read_and_written = 0;
  bidi_map.clear();
}

void rep_hist_conn_stats_term(void)
{
  // A start of 0 turns the statistic off, so the reset doubles as the stop.
  rep_hist_conn_stats_init(0);
  bidi_next_interval = 0;
}

void rep_hist_conn_stats_note_bytes(uint64_t conn_id, uint64_t num_read, uint64_t num_written,
                                    time_t when)
{
  if (!start_of_conn_stats_interval)
    return;
  if (!bidi_next_interval)
    bidi_next_interval = when + 10;
  // Windows are closed only by a later call, not by a timer. If the window ends at 110 and the
  // next call comes at 135, the map is classified once and the end moves on to 140; the idle
  // windows between add nothing.
  if (when >= bidi_next_interval) {
    bidi_classify_all();
    while (when >= bidi_next_interval)
      bidi_next_interval += 10;
    log_info(LD_GENERAL, "%d below threshold, %d mostly read, %d mostly written, %d both read "
             "and written.", int(below_threshold), int(mostly_read), int(mostly_written),
             int(both_read_and_written));
  }
  // Comes after the window check, so a call without bytes can still close a window but never
  // creates an entry.
  if (!num_read && !num_written)
    return;
  bidi_map_entry_t &e = bidi_map[conn_id];
  e.read += num_read;
  e.written += num_written;
}

char *rep_hist_format_conn_stats(time_t now)
{
  if (!start_of_conn_stats_interval)
    return nullptr;
  zub_require(now >= start_of_conn_stats_interval);
  const std::string text = section_head("conn-bi-direct", start_of_conn_stats_interval, now) +
                           " " + std::to_string(below_threshold) + "," +
                           std::to_string(mostly_read) + "," + std::to_string(mostly_written) +
                           "," + std::to_string(both_read_and_written) + "\n";
  return zub_strdup(text.c_str());
}

time_t rep_hist_conn_stats_write(time_t now)
{
  if (!start_of_conn_stats_interval)
    return 0;
  if (!due(start_of_conn_stats_interval, now))
    return start_of_conn_stats_interval + kInterval;
  char *text = rep_hist_format_conn_stats(now);
  rep_hist_conn_stats_init(now);
  write_stats("conn-stats", text, "connection statistics");
  zub_free(text);
  return start_of_conn_stats_interval + kInterval;
}

// Leaves existing records in place; they are cleared by the stop and by a finished write.
void rep_hist_buffer_stats_init(time_t now)
{
  start_of_buffer_stats_interval = now;
}

void rep_hist_buffer_stats_term(void)
{
  start_of_buffer_stats_interval = 0;
  circuits_for_buffer_stats.clear();
}

// Does not check that the statistic is running; rep_hist_buffer_stats_add_circ does that before it
// calls here.
void rep_hist_add_buffer_stats(double mean_num_cells_in_queue, double mean_time_cells_in_queue,
                               uint32_t processed_cells)
{
  circuits_for_buffer_stats.push_back(
      {mean_num_cells_in_queue, mean_time_cells_in_queue, processed_cells});
}

void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval)
{
  if (!start_of_buffer_stats_interval || CIRCUIT_IS_ORIGIN(circ))
    return;
  or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
  // Leaving here also keeps a zero out of the division by processed_cells below.
  if (!orcirc->processed_cells)
    return;
  // A circuit older than the interval is measured only from the interval's start.
  const time_t start = std::max(time_t(circ->timestamp_created.tv_sec),
                                start_of_buffer_stats_interval);
  const time_t span = end_of_interval - start;
  if (span <= 0)
    return;
  // Two queues per circuit, one each way.
  const double mean_num_cells_in_queue =
      double(orcirc->total_cell_waiting_time) / double(span) / 1000.0 / 2.0;
  // Example: 60000 ms of total waiting for 100 cells over a span of 30 s gives 600 ms per cell,
  // and 60000 / 30 / 1000 / 2 = 1.0 cell per queue on average.
  const double mean_time_cells_in_queue =
      double(orcirc->total_cell_waiting_time) / double(orcirc->processed_cells);
  const uint32_t processed = orcirc->processed_cells;
  // Zeroed so that a circuit that stays open reports only its new cells next time.
  orcirc->total_cell_waiting_time = 0;
  orcirc->processed_cells = 0;
  rep_hist_add_buffer_stats(mean_num_cells_in_queue, mean_time_cells_in_queue, processed);
}

char *rep_hist_format_buffer_stats(time_t now)
{
  if (!start_of_buffer_stats_interval)
    return nullptr;
  zub_require(now >= start_of_buffer_stats_interval);
  // Sorts a copy, busiest circuits first, so formatting leaves the stored records as they were.
  std::vector<circ_buffer_stats_t> records = circuits_for_buffer_stats;
  std::stable_sort(records.begin(), records.end(),
                   [](const circ_buffer_stats_t &a, const circ_buffer_stats_t &b) {
                     return a.processed_cells > b.processed_cells;
                   });
  constexpr int kDeciles = 10;
  uint64_t processed[kDeciles] = {0};
  double queued[kDeciles] = {0}, waited[kDeciles] = {0};
  int count[kDeciles] = {0};
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    // Spreads n records over deciles 0 to 9. With n = 25, records 0 to 2 go to decile 0 and
    // records 3 and 4 to decile 1. With fewer than ten records some deciles stay empty and are
    // printed as zero. When n is 0 the loop body, and so the division, never runs.
    const size_t d = i * kDeciles / n;
    processed[d] += records[i].processed_cells;
    queued[d] += records[i].mean_num_cells_in_queue;
    waited[d] += records[i].mean_time_cells_in_queue;
    ++count[d];
  }
  std::string processed_list, queued_list, waited_list;
  for (int d = 0; d < kDeciles; ++d) {
    char buf[64];
    const char *sep = d ? "," : "";
    processed_list += sep + std::to_string(count[d] ? processed[d] / uint64_t(count[d]) : 0);
    snprintf(buf, sizeof(buf), "%.2f", count[d] ? queued[d] / count[d] : 0.0);
    queued_list += sep + std::string(buf);
    snprintf(buf, sizeof(buf), "%.0f", count[d] ? waited[d] / count[d] : 0.0);
    waited_list += sep + std::string(buf);
  }
  // Circuits per decile is n / 10 rounded up, so 25 records give 3, the size of the largest
  // decile.
  const std::string text = section_head("cell-stats-end", start_of_buffer_stats_interval, now) +
                           "\ncell-processed-cells " + processed_list + "\ncell-queued-cells " +
                           queued_list + "\ncell-time-in-queue " + waited_list +
                           "\ncell-circuits-per-decile " + std::to_string((n + 9) / 10) + "\n";
  return zub_strdup(text.c_str());
}

time_t rep_hist_buffer_stats_write(time_t now)
{
  if (!start_of_buffer_stats_interval)
    return 0;
  if (!due(start_of_buffer_stats_interval, now))
    return start_of_buffer_stats_interval + kInterval;
  // Runs first, so that records added by the hook belong to this interval, and while the old start
  // is still set, since rep_hist_buffer_stats_add_circ measures from it. An unset hook is replaced
  // by an empty function.
  rephist_hooks()->buffer_stats_add_open_circuits.get_or([](time_t) {})(now);
  char *text = rep_hist_format_buffer_stats(now);
  circuits_for_buffer_stats.clear();
  start_of_buffer_stats_interval = now;
  write_stats("buffer-stats", text, "buffer statistics");
  zub_free(text);
  return start_of_buffer_stats_interval + kInterval;
}

// Replaces the random draw behind the noise, so a fixed source makes the output repeatable; null
// restores the default.
void rep_hist_set_uniform_source(double (*source)(void))
{
  uniform_source = source;
}

// Keeps the counts of an existing record and only sets the start.
void rep_hist_hs_stats_init(time_t now)
{
  if (!hs_stats)
    hs_stats = std::make_unique<hs_stats_t>();
  start_of_hs_stats_interval = now;
}

void rep_hist_hs_stats_term(void)
{
  if (hs_stats) {
    hs_stats->rp_relay_cells_seen = 0;
    hs_stats->onions_seen_this_period.clear();
  }
  start_of_hs_stats_interval = 0;
}

// Unlike the stop, this removes the record, so the two note functions below do nothing until the
// next init.
void rep_hist_hs_stats_free(void)
{
  hs_stats.reset();
  start_of_hs_stats_interval = 0;
}

void rep_hist_seen_new_rp_cell(void)
{
  if (hs_stats)
    ++hs_stats->rp_relay_cells_seen;
}

void rep_hist_stored_maybe_new_hs(const char *pubkey_digest)
{
  // The digest is raw bytes and may contain zeros, hence the explicit length. Being a set, it
  // counts a service once per interval however often its descriptor is stored.
  if (hs_stats)
    hs_stats->onions_seen_this_period.emplace(pubkey_digest, DIGEST_LEN);
}

namespace {

// `count` in bins of `bin_size` (the largest signed value when beyond it),
// then with Laplace noise of sensitivity `delta_f` at privacy 0.3.
int64_t binned_noisy(uint64_t count, uint64_t bin_size, double delta_f)
{
  const uint64_t binned = round_uint64_to_next_multiple_of(count, bin_size);
  const int64_t signal = binned > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(binned);
  const double u = (uniform_source ? uniform_source : crypto_rand_double)();
  return add_laplace_noise(signal, u, delta_f, 0.3);
}

}  // namespace

time_t rep_hist_hs_stats_write(time_t now)
{
  if (!start_of_hs_stats_interval)
    return 0;
  if (!due(start_of_hs_stats_interval, now))
    return start_of_hs_stats_interval + kInterval;
  // Only the binned and noisy values reach the text. Noise can push a small count below zero,
  // which is why they are signed.
  const int64_t cells = binned_noisy(hs_stats->rp_relay_cells_seen, 1024, 2048);
  const int64_t onions = binned_noisy(hs_stats->onions_seen_this_period.size(), 8, 8);
  char *text = nullptr;
  // The printed delta_f, epsilon and bin_size repeat the arguments above and the 0.3 in
  // binned_noisy; change them together, or the file will misdescribe its own numbers.
  zub_asprintf(&text,
               "%s\nhidserv-rend-relayed-cells %" PRId64
               " delta_f=%d epsilon=%.2f bin_size=%d\nhidserv-dir-onions-seen %" PRId64
               " delta_f=%d epsilon=%.2f bin_size=%d\n",
               section_head("hidserv-stats-end", start_of_hs_stats_interval, now).c_str(), cells,
               2048, 0.30, 1024, onions, 8, 0.30, 8);
  hs_stats->rp_relay_cells_seen = 0;
  hs_stats->onions_seen_this_period.clear();
  start_of_hs_stats_interval = now;
  write_stats("hidserv-stats", text, "hidden service stats");
  zub_free(text);
  return start_of_hs_stats_interval + kInterval;
}

void rep_hist_desc_stats_init(time_t now)
{
  // A second call keeps the running interval and its counts, unlike the exit and connection inits,
  // which start over.
  if (served_descs) {
    log_warn(LD_BUG, "Called rep_hist_desc_stats_init() when desc stats were already "
                     "initialized. This is probably harmless.");
    return;
  }
  served_descs = std::make_unique<std::unordered_map<std::string, int>>();
  total_descriptor_downloads = 0;
  start_of_served_descs_stats_interval = now;
}

void rep_hist_desc_stats_term(void)
{
  served_descs.reset();
  total_descriptor_downloads = 0;
  start_of_served_descs_stats_interval = 0;
}

void rep_hist_note_desc_served(const char *desc)
{
  if (!served_descs)
    return;
  // A digest not seen before is inserted with a count of 0. `desc` must point to DIGEST_LEN
  // readable bytes.
  int &count = (*served_descs)[std::string(desc, DIGEST_LEN)];
  // The count of one descriptor stops at INT_MAX instead of overflowing; the total goes on.
  if (count < INT_MAX)
    ++count;
  ++total_descriptor_downloads;
}

time_t rep_hist_desc_stats_write(time_t now)
{
  if (!start_of_served_descs_stats_interval)
    return 0;
  if (!due(start_of_served_descs_stats_interval, now))
    return start_of_served_descs_stats_interval + kInterval;
  std::vector<int> counts;
  for (const auto &[digest, n] : *served_descs)
    counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  const size_t n = counts.size();
  // Yields 0 when nothing was served, so an empty interval still gives a complete line.
  const auto at = [&](size_t pos) { return n ? counts[pos] : 0; };
  char *line = nullptr;
  // The quartiles are elements of the sorted counts, without interpolation. For the eight counts 1
  // to 8 the positions are 7, 5, 3, 1 and 0, giving max=8 q3=6 md=4 q1=2 min=1.
  zub_asprintf(&line,
               "%s total=%" PRIu64 " unique=%u max=%d q3=%d md=%d q1=%d min=%d\n",
               section_head("served-descs-stats-end", start_of_served_descs_stats_interval, now)
                   .c_str(),
               total_descriptor_downloads, unsigned(n), at(n ? n - 1 : 0),
               at(n ? (3 * n - 1) / 4 : 0), at(n ? (n - 1) / 2 : 0), at(n ? (n - 1) / 4 : 0),
               at(0));
  rephist_hooks_t *h = rephist_hooks();
  // The day goes on until its line is somewhere.
  if (h->check_or_create_data_subdir && h->check_or_create_data_subdir("stats") == 0) {
    // Appended directly to the file instead of going through write_stats, so the file gathers one
    // line per interval.
    char *fname =
        options_get_datadir_fname2_suffix(get_options(), "stats", "served-desc-stats", nullptr);
    if (append_bytes_to_file(fname, line, strlen(line), 0) < 0)
      log_warn(LD_HIST, "Unable to write served descs statistics to disk!");
    zub_free(fname);
    served_descs->clear();
    total_descriptor_downloads = 0;
    start_of_served_descs_stats_interval = now;
  }
  zub_free(line);
  return start_of_served_descs_stats_interval + kInterval;
}
