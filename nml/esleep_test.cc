// This executable defines its own esleep, as a test of code that sleeps
// would: the linker must take it instead of the library's.
#include <gtest/gtest.h>

#include <vector>

#include "nml/nml.hh"

namespace {
std::vector<double> slept;
}

void esleep(double seconds) { slept.push_back(seconds); }

namespace {

TEST(Esleep, ATestCanLinkItsOwnClock) {
  // Also pull the rest of the library in, as a real user of it would.
  NML channel(nullptr, "none", "none", "/nonexistent/esleep.nml");
  EXPECT_FALSE(channel.valid());
  esleep(10.0);
  esleep(0.5);
  EXPECT_EQ(slept, (std::vector<double>{10.0, 0.5}));
}

}  // namespace
