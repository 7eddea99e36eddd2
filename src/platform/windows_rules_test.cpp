/*
 * Checks the Windows rules of this module: how commandLine quotes arguments, by expected strings
 * and by splitting each built line again with a local copy of CommandLineToArgvW's rules. On
 * Windows, the copy must also agree with that function itself. It also checks which files
 * programCandidates looks for along a path list, how validFileName and numberedFileName make names
 * to save under, and how expandVariables works with a fake environment.
 */
#include "platform/windows_rules.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include "platform/windows/wide.h"
#endif

namespace wickerlane::platform::windows_rules {
namespace {

// The rules by which CommandLineToArgvW splits a command line: the program
// name up to the next blank or, when it begins with a quote, the next quote;
// then arguments separated by blanks and tabs, where 2n backslashes before a
// quote give n backslashes and the quote opens or closes quoting, 2n+1
// backslashes before a quote give n backslashes and a literal quote, other
// backslashes stand for themselves, and inside quotes "" is one quote.
std::vector<std::string> parseLikeCommandLineToArgvW(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    const auto close = line.find('"', 1);
    // With no closing quote, close - 1 wraps to a huge count, so substr takes the rest of the line
    // and i moves to its end.
    program = std::string(line.substr(1, close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
  }
  argv.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line add no empty argument.
    if (i >= line.size()) return argv;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      // Example: `a\\\"b` has three backslashes before the quote, so it gives one backslash and a
      // literal quote, and the text reads `a\"b`.
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes that no quote follows stay as written. A blank outside quotes is not taken
        // here, so the outer loop ends the argument.
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    // An argument written as "" still enters the loop at its quote, so it is pushed as an empty
    // string.
    argv.push_back(arg);
  }
}

// Each list covers a case the quoting must survive: shell-looking characters, empty arguments,
// embedded quotes, trailing backslashes, control characters, and multi-byte UTF-8.
const std::vector<std::vector<std::string>> kArgumentLists = {
    {"url.dll,FileProtocolHandler", "http://x/?a=b&c"},
    {"-NoProfile", "-STA", "-Command",
     "Add-Type -AssemblyName System.Windows.Forms; $img = [System.Drawing.Image]::FromFile('C:\\it''s a\\b.png')"},
    {""},
    {"", "", "x"},
    {"say \"hi\""},
    {"C:\\dir with space\\"},
    {"C:\\plain\\path\\"},
    {"a\\\\\"b", "\\\"", "\\\\", "\"", "\"\""},
    {"tab\there", "new\nline", "v\vtab"},
    {"\xc3\xa9\xe2\x80\x99 non-ASCII \xf0\x9f\x98\x80"},
};

// Only arguments with blanks, or empty ones, are quoted. A trailing backslash inside quotes is
// doubled, so it does not escape the closing quote, while backslashes elsewhere stay single.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(commandLine("rundll32", {"url.dll,FileProtocolHandler", "http://x/?a=b&c"}),
            "rundll32 url.dll,FileProtocolHandler http://x/?a=b&c");
  EXPECT_EQ(commandLine("p", {"a b; c"}), "p \"a b; c\"");
  EXPECT_EQ(commandLine("p", {""}), "p \"\"");
  EXPECT_EQ(commandLine("p", {R"(C:\dir with space\)"}), R"(p "C:\dir with space\\")");
  EXPECT_EQ(commandLine("p", {R"(C:\plain\path)"}), R"(p C:\plain\path)");
  EXPECT_EQ(commandLine(R"(C:\Program Files\p.exe)", {}), R"("C:\Program Files\p.exe")");
}

TEST(WindowsCommandLine, ParsesBackIntoTheSameArguments) {
  for (const auto& args : kArgumentLists) {
    // The program path has no blanks, so it stays bare and comes back as argv[0].
    const std::string line = commandLine(R"(C:\Windows\System32\p.exe)", args);
    std::vector<std::string> expected{R"(C:\Windows\System32\p.exe)"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(parseLikeCommandLineToArgvW(line), expected) << line;
  }
}

#if defined(_WIN32)
// The same lines through Windows' own parser.
TEST(WindowsCommandLine, WindowsParsesItTheSameWay) {
  for (const auto& args : kArgumentLists) {
    const std::string line = commandLine(R"(C:\Windows\System32\p.exe)", args);
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(widen(line).c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> parsed;
    for (int i = 0; i < count; ++i) parsed.push_back(narrow(argv[i]));
    // The array returned by CommandLineToArgvW is one block, and LocalFree releases it.
    LocalFree(argv);
    EXPECT_EQ(parsed, parseLikeCommandLineToArgvW(line)) << line;
  }
}
#endif

TEST(WindowsProgramSearch, OnlyAbsoluteEntriesAndProgramExtensions) {
  // Only absolute entries give candidates: drive paths, the quoted entry with its quotes removed,
  // UNC paths and forward-slash paths. ".", relative, root-relative, drive-relative and empty
  // entries give none. Only .COM and .EXE are taken from PATHEXT. Names come out in lower case, in
  // path order and then extension order, and no separator is added after an entry that already
  // ends in one.
  EXPECT_EQ(programCandidates("powershell", R"(C:\Windows\System32;.;relative\bin;\rooted;C:drive-relative;"D:\quoted dir";\\server\share\;;E:/fwd/)",
                              ".COM;.EXE;.BAT;.CMD;.VBS;.JS"),
            (std::vector<std::string>{R"(C:\Windows\System32\powershell.com)", R"(C:\Windows\System32\powershell.exe)",
                                      R"(D:\quoted dir\powershell.com)", R"(D:\quoted dir\powershell.exe)",
                                      R"(\\server\share\powershell.com)", R"(\\server\share\powershell.exe)",
                                      "E:/fwd/powershell.com", "E:/fwd/powershell.exe"}));
  // Without PATHEXT, the two program extensions; batch files never.
  EXPECT_EQ(programCandidates("rundll32", R"(C:\W)", std::nullopt),
            (std::vector<std::string>{R"(C:\W\rundll32.com)", R"(C:\W\rundll32.exe)"}));
  // A lower-case PATHEXT works the same way, and .bat is still left out.
  EXPECT_EQ(programCandidates("rundll32", R"(C:\W)", ".exe;.bat"), (std::vector<std::string>{R"(C:\W\rundll32.exe)"}));
  EXPECT_TRUE(programCandidates("p", "", ".EXE").empty());
}

}  // namespace
}  // namespace wickerlane::platform::windows_rules

namespace wickerlane::platform::windows_rules {
namespace {

TEST(WindowsFileNames, NamesWindowsCannotSaveAreMadeValid) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.png", "photo.png"},
      {"a*b?c\"d<e>f|g.jpg", "a_b_c_d_e_f_g.jpg"},
      {"CON.png", "CON_.png"},
      {"nul.jpg", "nul_.jpg"},
      {"aux.x.jpg", "aux_.x.jpg"},
      {"Com1.png", "Com1_.png"},
      {"LPT9.png", "LPT9_.png"},
      {"COM0.png", "COM0.png"},        // not a device
      {"COM10.png", "COM10.png"},
      {"console.png", "console.png"},  // a device name only as the whole first part
      {"my con.png", "my con.png"},
      {"prn", "prn_"},
      {"Gr\xc3\xbc\xc3\x9f" "e.png", "Gr\xc3\xbc\xc3\x9f" "e.png"},
  };
  // Forbidden characters become '_'. A device name (CON, NUL, AUX, COM1-9, LPT1-9, in any case),
  // when it is the whole part before the first dot, gets '_' appended to that part.
  for (const auto& [name, valid] : cases) EXPECT_EQ(validFileName(name), valid) << name;
  // The number goes before the last extension only, or at the end when there is none.
  EXPECT_EQ(numberedFileName("Photo.png", 2), "Photo (2).png");
  EXPECT_EQ(numberedFileName("a.b.jpg", 3), "a.b (3).jpg");
  EXPECT_EQ(numberedFileName("plain", 2), "plain (2)");
}

TEST(WindowsFileNames, ExpandsTheVariablesOfAShellFolder) {
  const auto env = wickerlane::test::fakeEnvironment({{"USERPROFILE", "C:\\Users\\J\xc3\xb6rg"}, {"OneDrive", "D:\\OneDrive"}});
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%USERPROFILE%\\Downloads", "C:\\Users\\J\xc3\xb6rg\\Downloads"},
      {"%OneDrive%\\Downloads", "D:\\OneDrive\\Downloads"},
      {"E:\\Downloads", "E:\\Downloads"},
      {"%UNSET%\\x", "%UNSET%\\x"},
      {"100% %USERPROFILE%", "100% C:\\Users\\J\xc3\xb6rg"},
      {"%%USERPROFILE%", "%C:\\Users\\J\xc3\xb6rg"},
      {"%", "%"},
  };
  // As these cases show, an unknown or empty name between two percent signs keeps its first '%'
  // literally, and scanning resumes at the second '%', which may open the next variable.
  for (const auto& [text, expanded] : cases) EXPECT_EQ(expandVariables(text, env), expanded) << text;
}

}  // namespace
}  // namespace wickerlane::platform::windows_rules
