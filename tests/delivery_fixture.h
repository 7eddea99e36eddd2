#pragma once

// The delivery handler's tests' fixture: a handler over a recording desktop
// and console, with a folder of the test's own for the pictures.
#include <gtest/gtest.h>

#include <mutex>

#include "delivery/delivery_handler.h"
#include "tests/recording_desktop.h"
#include "tests/sealing.h"

namespace wickerlane::test {

using Calls = std::vector<std::pair<std::string, std::string>>;

// Bytes that begin as pictures do.
inline const std::string kJpeg = "\xff\xd8\xff jpeg bytes";
inline const std::string kPng = "\x89PNG\r\n\x1a\n png bytes";
using Lines = std::vector<std::string>;

// What the observers heard: each item as "kind copied|not-copied saved|not-saved
// why-not-copied / why-not-saved", and each unopened envelope's source.
class RecordingObservers {
 public:
  DeliveryObservers observers() {
    return {[this](const Delivered& d) {
              std::lock_guard lock(mutex_);
              items_.push_back(std::string(d.kind) + (d.copied ? " copied" : " not-copied") +
                               (d.saved ? " saved " : " not-saved ") + std::string(d.whyNotCopied) + " / " +
                               std::string(d.whyNotSaved));
            },
            [this](std::string_view source) {
              std::lock_guard lock(mutex_);
              unopened_.emplace_back(source);
            }};
  }
  Lines items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  Lines unopened() {
    std::lock_guard lock(mutex_);
    return unopened_;
  }

 private:
  std::mutex mutex_;
  Lines items_, unopened_;
};

class Delivery : public ::testing::Test {
 protected:
  Delivery() : downloads(dir / "Downloads"), handler(testKey(), downloads, desktop, console.sink(), heard.observers()) {
    std::filesystem::create_directories(downloads);
  }
  std::vector<WireEnvelope> seal(const std::vector<SealItem>& items) {
    std::vector<WireEnvelope> out;
    for (const auto& text : sealEnvelopes(testKey(), items)) out.push_back(readWireEnvelope(text).value());
    return out;
  }
  void deliver(const std::vector<SealItem>& items, std::string_view source = "RELAY") {
    for (auto& e : seal(items)) handler.handleEnvelope(source, std::move(e));
  }
  TempDir dir;
  std::filesystem::path downloads;
  RecordingDesktop desktop;
  RecordingConsole console;
  RecordingObservers heard;
  DeliveryHandler handler;
};

}  // namespace wickerlane::test
