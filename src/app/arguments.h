#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/environment.h"

namespace wickerlane {

// The version the program says it is (the build's).
std::string_view programVersion();

// The short usage: what the program does, its settings and where its files
// are (as `env` resolves them).
std::string usageText(const platform::EnvironmentLookup& env);

// The conventional arguments, before anything else happens: none starts the
// program (nullopt); "--help" prints the usage and "--version" the version
// on `out`, and the program exits 0; anything else prints the usage on
// `err`, and the program exits 2.
std::optional<int> handleArguments(std::span<const std::string_view> args, const platform::EnvironmentLookup& env,
                                   const platform::LineSink& out, const platform::LineSink& err);

}  // namespace wickerlane
