// Declares a test whose code runs on several threads at once. Its suite's
// name ends in "Concurrently" ("NotifierConcurrently", "DeliveryConcurrently"
// for a fixture's), which the build's filter for the label "concurrent"
// matches: the ThreadSanitizer run (make test-tsan) runs every test declared
// so, and no other suite's name may end so.
#pragma once

#include <gtest/gtest.h>

#define CONCURRENT_TEST(suite, name) TEST(suite##Concurrently, name)
// The fixture under a second name: an alias may be declared again.
#define CONCURRENT_TEST_F(fixture, name)  \
  using fixture##Concurrently = fixture; \
  TEST_F(fixture##Concurrently, name)
