#pragma once

// The pairing record's tests' fixture: a setup under a folder of the test's
// own, with a random source that counts.
#include <gtest/gtest.h>

#include <memory>

#include "pairing/pairing_record.h"
#include "tests/test_support.h"

namespace wickerlane::test {

// Counts upwards, so that every id and key differs and the order of use shows.
inline platform::RandomSource countingRandom() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::span<std::uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

class PairingRecord : public ::testing::Test {
 protected:
  PairingSetup setup(std::optional<std::string> host = "desk") {
    return {dir.path() / "config", std::move(host), "https://db.example", "K", countingRandom()};
  }
  std::filesystem::path file() const { return pairingFilePath(dir.path() / "config"); }
  TempDir dir;
};

}  // namespace wickerlane::test
