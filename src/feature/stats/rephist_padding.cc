// Cells read and written, and how many of them were padding, for the
// extra-info document's "padding-counts" line: counted over a day, then
// published rounded up to bins.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "lib/encoding/time_fmt.h"
#include "lib/intmath/intmath.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

constexpr uint64_t kBinSize = 10000;
constexpr int kPaddingInterval = 86400;

// Counting touches only the first set and the line is built only from the second, so a published
// line stays the same while the next day is being counted. Publishing copies the first into the
// second without clearing it; the reset is a separate call that has to come after the copy, or the
// day's counts are lost.
padding_counts_t padding_current, padding_published;

}  // namespace

void rep_hist_padding_count_read(padding_type_t type)
{
  switch (type) {
    // One call raises one counter, and the kinds overlap: a PADDING cell on a channel that pads is
    // complete only once reported as CELL, TOTAL, ENABLED_CELL and ENABLED_TOTAL.
    case PADDING_TYPE_DROP: ++padding_current.read_drop_cell_count; break;
    case PADDING_TYPE_CELL: ++padding_current.read_pad_cell_count; break;
    case PADDING_TYPE_TOTAL: ++padding_current.read_cell_count; break;
    case PADDING_TYPE_ENABLED_TOTAL: ++padding_current.enabled_read_cell_count; break;
    case PADDING_TYPE_ENABLED_CELL: ++padding_current.enabled_read_pad_cell_count; break;
  }
}

void rep_hist_padding_count_write(padding_type_t type)
{
  switch (type) {
    case PADDING_TYPE_DROP: ++padding_current.write_drop_cell_count; break;
    case PADDING_TYPE_CELL: ++padding_current.write_pad_cell_count; break;
    case PADDING_TYPE_TOTAL: ++padding_current.write_cell_count; break;
    case PADDING_TYPE_ENABLED_TOTAL: ++padding_current.enabled_write_cell_count; break;
    case PADDING_TYPE_ENABLED_CELL: ++padding_current.enabled_write_pad_cell_count; break;
  }
}

void rep_hist_padding_count_timers(uint64_t num_timers)
{
  // A high-water mark, not a sum: reports of 40 and then 25 leave 40.
  padding_current.maximum_chanpad_timers =
      std::max(padding_current.maximum_chanpad_timers, num_timers);
}

uint64_t rep_hist_get_max_padding_timers(void)
{
  // The running day's mark, which falls back to 0 at the reset, not the published one.
  return padding_current.maximum_chanpad_timers;
}

void rep_hist_reset_padding_counts(void)
{
  padding_current = padding_counts_t{};
}

void rep_hist_prep_published_padding_counts(time_t now)
{
  padding_published = padding_current;
  // A relay that moved no cells would publish only its bins.
  if (!padding_published.read_cell_count || !padding_published.write_cell_count) {
    // One direction at zero is enough to get here. Clearing also removes the previous day's
    // figures, so no stale line is given out.
    padding_published = padding_counts_t{};
    return;
  }
  // Must follow the copy, which overwrites this field with the running set's empty string.
  format_iso_time(padding_published.first_published_at, now);
  // Rounding up turns 12345 into 20000 and 1 into 10000, so a small nonzero count never shows as
  // 0. The timer maximum is not in the list and is published exactly.
  for (uint64_t *n : {&padding_published.read_cell_count, &padding_published.write_cell_count,
                      &padding_published.read_pad_cell_count,
                      &padding_published.write_pad_cell_count,
                      &padding_published.enabled_read_cell_count,
                      &padding_published.enabled_write_cell_count,
                      &padding_published.enabled_read_pad_cell_count,
                      &padding_published.enabled_write_pad_cell_count,
                      &padding_published.read_drop_cell_count,
                      &padding_published.write_drop_cell_count})
    *n = round_uint64_to_next_multiple_of(*n, kBinSize);
}

char *rep_hist_get_padding_count_lines(void)
{
  const padding_counts_t &p = padding_published;
  // Holds before the first publication and after a cleared one; rounding cannot cause it, since
  // nonzero totals stay nonzero.
  if (!p.read_cell_count || !p.write_cell_count)
    return nullptr;
  char *line = nullptr;
  // The arguments are matched to the labels by position alone, so a new field must be added at the
  // same place in both.
  zub_asprintf(&line,
               "padding-counts %s (%d s) bin-size=%" PRIu64 " write-drop=%" PRIu64
               " write-pad=%" PRIu64 " write-total=%" PRIu64 " read-drop=%" PRIu64
               " read-pad=%" PRIu64 " read-total=%" PRIu64 " enabled-read-pad=%" PRIu64
               " enabled-read-total=%" PRIu64 " enabled-write-pad=%" PRIu64
               " enabled-write-total=%" PRIu64 " max-chanpad-timers=%" PRIu64 "\n",
               p.first_published_at, kPaddingInterval, kBinSize, p.write_drop_cell_count,
               p.write_pad_cell_count, p.write_cell_count, p.read_drop_cell_count,
               p.read_pad_cell_count, p.read_cell_count, p.enabled_read_pad_cell_count,
               p.enabled_read_cell_count, p.enabled_write_pad_cell_count,
               p.enabled_write_cell_count, p.maximum_chanpad_timers);
  return line;
}
