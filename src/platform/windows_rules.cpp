/*
 * Implements Windows conventions as plain string functions: quoting arguments into one command
 * line, listing where a program may be found from PATH and PATHEXT, making a name Windows can
 * save, expanding %NAME% variables, and numbering a repeated file name. Private helpers split
 * semicolon lists and tell absolute search entries from relative ones.
 */
#include "platform/windows_rules.h"

#include <algorithm>

#include "common/ascii.h"

namespace wickerlane::platform::windows_rules {
namespace {

void appendQuotedArgument(std::string& out, std::string_view arg) {
  // An argument with no blank, tab, newline, vertical tab or quote goes in bare. An empty one is
  // quoted as "" so that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(arg);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled and
    // the quote gets one of its own.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

bool isAbsolute(std::string_view entry) {
  const bool drive = entry.size() >= 3 && ascii::isLetter(entry[0]) && entry[1] == ':' &&
                     (entry[2] == '\\' || entry[2] == '/');
  // Two leading slashes of the same kind, as in \\server\share, mark a UNC path. A lone \folder
  // depends on the current drive and is rejected.
  const bool unc = entry.size() >= 3 && (entry[0] == '\\' || entry[0] == '/') && entry[0] == entry[1];
  return drive || unc;
}

// Always gives at least one part, plus an empty part for each empty field: "a;;b" gives a, empty,
// b, and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto semicolon = text.find(';');
    parts.push_back(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return parts;
    text.remove_prefix(semicolon + 1);
  }
}

}  // namespace

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  appendQuotedArgument(out, program);
  for (const auto& arg : args) {
    out.push_back(' ');
    appendQuotedArgument(out, arg);
  }
  return out;
}

std::vector<std::string> programCandidates(std::string_view name, std::string_view searchPath,
                                           std::optional<std::string_view> pathext) {
  std::vector<std::string> extensions;
  // Only .COM and .EXE are kept from PATHEXT, lowercased, in PATHEXT's order. With PATHEXT unset
  // both are used, and a PATHEXT naming neither gives no candidates.
  for (const auto ext : split(pathext.value_or(".COM;.EXE"))) {
    if (ascii::equalsIgnoringCase(ext, ".exe") || ascii::equalsIgnoringCase(ext, ".com")) {
      extensions.push_back(ascii::toLower(ext));
    }
  }
  std::vector<std::string> candidates;
  for (auto entry : split(searchPath)) {
    // An empty entry fails isAbsolute and is skipped, so folder.back() below is never read on an
    // empty string.
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    if (!isAbsolute(entry)) continue;
    std::string folder(entry);
    if (folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
    // Candidates run folder by folder, each with every kept extension, so every extension in the
    // first folder comes before the second folder.
    for (const auto& ext : extensions) candidates.push_back(folder + std::string(name) + ext);
  }
  return candidates;
}

std::string validFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') c = '_';
  }
  // Only the part before the first dot is checked, so "nul.tar.gz" becomes "nul_.tar.gz" and "con"
  // becomes "con_".
  const std::size_t dot = std::min(out.find('.'), out.size());
  const std::string base = ascii::toLower(std::string_view(out.data(), dot));
  const bool numbered = base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
                        base[3] <= '9';
  if (base == "con" || base == "prn" || base == "aux" || base == "nul" || numbered) out.insert(dot, 1, '_');
  return out;
}

std::string expandVariables(std::string_view text, const EnvironmentLookup& env) {
  std::string out;
  while (!text.empty()) {
    const std::size_t open = text.find('%');
    const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    // A lone or final unmatched percent sign ends the scan, and the rest is copied unchanged
    // below.
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string name(text.substr(open + 1, close - open - 1));
    // An empty name ("%%") is never looked up. For an unknown name the opening percent sign and
    // the name are kept, and the closing one is scanned again as a possible opener: "%X%PATH%"
    // with only PATH known gives "%X" followed by the value of PATH.
    const auto value = name.empty() ? std::nullopt : env(name);
    if (value) {
      out.append(*value);
      text.remove_prefix(close + 1);
    } else {
      out.append(text.substr(open, close - open));  // the next "%" may open a name
      text.remove_prefix(close);
    }
  }
  out.append(text);
  return out;
}

std::string numberedFileName(std::string_view name, int n) {
  // The number goes before the last dot, so ("a.tar.gz", 2) gives "a.tar (2).gz", and a name with
  // no dot gets it at the end.
  const std::size_t dot = name.rfind('.');
  const std::size_t stem = dot == std::string_view::npos ? name.size() : dot;
  return std::string(name.substr(0, stem)) + " (" + std::to_string(n) + ")" + std::string(name.substr(stem));
}

}  // namespace wickerlane::platform::windows_rules
