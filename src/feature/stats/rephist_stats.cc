// Exit-port and connection-direction statistics: 24-hour intervals, each
// finished one written to its file in the "stats" directory.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr time_t kInterval = 86400;

// Exit ports: bytes and streams by port while the statistic runs.
time_t start_of_exit_stats_interval = 0;
std::unique_ptr<uint64_t[]> exit_bytes_read, exit_bytes_written;
std::unique_ptr<uint32_t[]> exit_streams;

// Connection directions.
time_t start_of_conn_stats_interval = 0;
time_t bidi_next_interval = 0;
uint32_t below_threshold = 0, mostly_read = 0, mostly_written = 0, both_read_and_written = 0;
struct bidi_map_entry_t {
  uint64_t read, written;
};
struct LowBitsHash {
  size_t operator()(uint64_t id) const { return size_t(uint32_t(id)); }
};
std::unordered_map<uint64_t, bidi_map_entry_t, LowBitsHash> bidi_map;

constexpr uint64_t round_up(uint64_t n, uint64_t m)
{
  return n % m ? (n / m + 1) * m : n;
}

std::string section_head(const char *keyword, time_t start, time_t now)
{
  char t[ISO_TIME_LEN + 1];
  format_iso_time(t, now);
  return std::string(keyword) + " " + t + " (" + std::to_string(int(now - start)) + " s)";
}

// True when the interval that began at `start` has lasted a day.
bool due(time_t start, time_t now)
{
  return start + kInterval - 1 < now;
}

// Writes `text` to stats/fname, after making sure the directory is there.
void write_stats(const char *fname, const std::string &text, const char *descr)
{
  rephist_hooks_t *h = rephist_hooks();
  if (!h->check_or_create_data_subdir || !h->write_to_data_subdir)
    return;
  if (h->check_or_create_data_subdir("stats") < 0)
    return;
  (void)h->write_to_data_subdir("stats", fname, text.c_str(), descr);
}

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

void rep_hist_exit_stats_init(time_t now)
{
  start_of_exit_stats_interval = now;
  exit_bytes_read = std::make_unique<uint64_t[]>(65536);
  exit_bytes_written = std::make_unique<uint64_t[]>(65536);
  exit_streams = std::make_unique<uint32_t[]>(65536);
}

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

void rep_hist_exit_stats_note_bytes(uint16_t port, uint64_t num_written, uint64_t num_read)
{
  if (!start_of_exit_stats_interval)
    return;
  exit_bytes_written[port] += num_written;
  exit_bytes_read[port] += num_read;
}

char *rep_hist_format_exit_stats(time_t now)
{
  if (!start_of_exit_stats_interval)
    return nullptr;
  zub_require(now >= start_of_exit_stats_interval);
  uint64_t total_read = 0, total_written = 0, total_streams = 0;
  // The ten ports of most traffic; a port replaces the smallest kept one
  // only when strictly larger.
  std::vector<uint32_t> top;
  for (uint32_t p = 1; p < 65536; ++p) {
    total_read += exit_bytes_read[p];
    total_written += exit_bytes_written[p];
    total_streams += exit_streams[p];
    const uint64_t volume = exit_bytes_read[p] + exit_bytes_written[p];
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
  std::sort(top.begin(), top.end());
  std::string written, read, streams;
  uint64_t other_read = total_read, other_written = total_written, other_streams = total_streams;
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

time_t rep_hist_exit_stats_write(time_t now)
{
  if (!start_of_exit_stats_interval)
    return 0;
  if (!due(start_of_exit_stats_interval, now))
    return start_of_exit_stats_interval + kInterval;
  log_info(LD_HIST, "Writing exit port statistics to disk.");
  char *text = rep_hist_format_exit_stats(now);
  rep_hist_exit_stats_init(now);
  write_stats("exit-stats", text, "exit port statistics");
  zub_free(text);
  return start_of_exit_stats_interval + kInterval;
}

void rep_hist_conn_stats_init(time_t now)
{
  start_of_conn_stats_interval = now;
  below_threshold = mostly_read = mostly_written = both_read_and_written = 0;
  bidi_map.clear();
}

void rep_hist_conn_stats_term(void)
{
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
  if (when >= bidi_next_interval) {
    bidi_classify_all();
    while (when >= bidi_next_interval)
      bidi_next_interval += 10;
    log_info(LD_GENERAL, "%d below threshold, %d mostly read, %d mostly written, %d both read "
             "and written.", int(below_threshold), int(mostly_read), int(mostly_written),
             int(both_read_and_written));
  }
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
