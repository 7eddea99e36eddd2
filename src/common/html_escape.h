#pragma once

#include <string>
#include <string_view>

namespace wickerlane {

// The text with &, <, >, " and ' written as entities, for HTML and for the
// markup of a notification's body.
std::string escapeHtml(std::string_view text);

}  // namespace wickerlane
