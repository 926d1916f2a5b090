// Download schedules marked impossible stay so.
#include "feature/dircommon/dlstatus.h"

#include <gtest/gtest.h>

namespace {

TEST(DownloadStatus, MarkedImpossibleNeverBecomesReadyAgain)
{
  constexpr time_t now = 1700000000;
  download_status_t dls = {};
  dls.increment_on = DL_SCHED_INCREMENT_FAILURE;
  download_status_increment_failure(&dls, 404, "thing", 0, now);
  download_status_mark_impossible(&dls);
  EXPECT_EQ(download_status_get_n_failures(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  EXPECT_EQ(download_status_get_n_attempts(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  download_status_reset(&dls);
  EXPECT_EQ(download_status_get_n_failures(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  EXPECT_EQ(download_status_get_n_attempts(&dls), IMPOSSIBLE_TO_DOWNLOAD);
  EXPECT_FALSE(download_status_is_ready(&dls, now + 86400));

  // An ordinary record is reset as before.
  download_status_t other = {};
  download_status_increment_failure(&other, 404, "thing", 0, now);
  download_status_reset(&other);
  EXPECT_EQ(download_status_get_n_failures(&other), 0);
  EXPECT_TRUE(download_status_is_ready(&other, now));
}

}  // namespace
