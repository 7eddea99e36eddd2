// Declares a test whose code runs on several threads at once. The build
// finds each declaration in the test sources and labels that test
// "concurrent"; the ThreadSanitizer run (make test-tsan) runs those.
#pragma once

#include <gtest/gtest.h>

#define CONCURRENT_TEST(suite, name) TEST(suite, name)
#define CONCURRENT_TEST_F(fixture, name) TEST_F(fixture, name)
