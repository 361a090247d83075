/*
 * Checks, for each of the three destinations, that the getter returns what was set and that
 * rcs_print's output lands only on the matching stream, or on neither.
 */
#include <gtest/gtest.h>

#include "nml/nml.hh"

namespace {

TEST(RcsPrint, HonoursTheDestination) {
  struct Case {
    RCS_PRINT_DESTINATION_TYPE dest;
    const char* out;
    const char* err;
  } cases[] = {
      {RCS_PRINT_TO_STDOUT, "n=7\n", ""},
      {RCS_PRINT_TO_STDERR, "", "n=7\n"},
      {RCS_PRINT_TO_NULL, "", ""},
  };
  for (const Case& c : cases) {
    set_rcs_print_destination(c.dest);
    EXPECT_EQ(get_rcs_print_destination(), c.dest);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rcs_print("n=%d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
  // Restores the default destination for later tests.
  set_rcs_print_destination(RCS_PRINT_TO_STDOUT);
}

}  // namespace
