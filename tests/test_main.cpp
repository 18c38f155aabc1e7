// The main of every test program without screens: the process-wide credential store is an
// in-memory one until a test brings another.
#include <gtest/gtest.h>

#include "fakes/memory_secrets.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calderix::testing::use_memory_secret_store();
  return RUN_ALL_TESTS();
}
