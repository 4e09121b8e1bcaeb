// The start-up raises the soft limit of open files to the hard one.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "app/startup.h"

namespace velm {
namespace {

TEST(OpenFileLimit, StartUpRaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit " << saved.rlim_max << " leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 256;  // as a desktop session may start a program, lower still
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const long now = raise_open_file_limit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now, long(saved.rlim_max));
  EXPECT_EQ(after.rlim_max, saved.rlim_max);
}

}  // namespace
}  // namespace velm
