#include "nml/spin.hh"

#include <gtest/gtest.h>

namespace {

// How often spinTryLock tries, and whether it reports the lock taken, for
// a lock that is free on the `free_on`th try (0: never).
struct Spin {
  const int* word;
  int free_on;
  bool taken;
  int tries;
};

TEST(SpinTryLock, TriesOnlyWhenTheWordReadsFreeOrCannotBeRead) {
  const int held_word = 1, free_word = 0;
  for (Spin c : {Spin{&held_word, 0, false, 1},   // held throughout: the word keeps it from trying
                 Spin{&free_word, 3, true, 3},    // freed between tries
                 Spin{&free_word, 0, false, 65},  // every try lost: bounded all the same
                 Spin{nullptr, 5, true, 5},       // no word: tries after every pause
                 Spin{nullptr, 0, false, 65}}) {
    int tries = 0;
    bool taken = spinTryLock(c.word, [&] { return ++tries == c.free_on; });
    EXPECT_EQ(taken, c.taken) << c.free_on;
    EXPECT_EQ(tries, c.tries) << c.free_on;
  }
}

}  // namespace
