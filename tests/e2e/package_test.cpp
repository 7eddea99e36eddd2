// The program as a user installs it: the .deb of `make package` unpacked
// into a temporary root, the install rules with DESTDIR, and what
// scripts/install-deps installs for `make run`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "tests/child_process.h"
#include "tests/raw_http.h"
#include "tests/sealing.h"

namespace wickerlane {
namespace {

using test::ChildProcess;
using test::readFile;
using test::runCapturing;
using test::TempDir;

// Runs the command through /bin/sh with stderr merged into stdout and appends a final "rc=N" line
// with its exit status, so a result of exactly "rc=0\n" means the command succeeded and printed
// nothing at all.
std::string shell(const std::string& command) { return runCapturing({"/bin/sh", "-c", command + " 2>&1; echo rc=$?"}); }

// Returns an empty path when the package directory is missing or holds no .deb; with several, the
// first the directory iteration yields is used. The error_code overload keeps a missing directory
// from throwing.
std::filesystem::path theDeb() {
  std::error_code absent;
  if (!std::filesystem::is_directory(WICKERLANE_PACKAGE_DIR, absent)) return {};
  for (const auto& entry : std::filesystem::directory_iterator(WICKERLANE_PACKAGE_DIR)) {
    if (entry.path().extension() == ".deb") return entry.path();
  }
  return {};
}

bool executable(const std::filesystem::path& path) {
  struct stat st;
  // Requires a regular file (stat follows symlinks) with all three execute bits set; 0755 passes,
  // while 0744 fails because group and others lack x.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The unit, with its program moved under `root`, checked by systemd itself:
// no error and no warning. Its man page is looked up under `root` too.
std::string verifyUnit(const std::filesystem::path& root, const std::string& installedBinary,
                       const std::filesystem::path& unit) {
  // Serves as XDG_RUNTIME_DIR for the user-mode verify, and also holds the rewritten unit file.
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  std::string text = readFile(unit);
  // The trailing "\n" in the search keeps a longer ExecStart path that merely starts with the same
  // prefix from matching.
  const auto at = text.find("ExecStart=" + installedBinary + "\n");
  if (at == std::string::npos) return "no ExecStart=" + installedBinary + " in\n" + text;
  // Replaces "ExecStart=" (10 characters) plus the binary path and leaves the newline in place.
  // For "/usr/bin/wickerlane" (19 characters), 29 characters become
  // "ExecStart=<root>/usr/bin/wickerlane".
  text.replace(at, 10 + installedBinary.size(), "ExecStart=" + (root.string() + installedBinary));
  test::writeFile(runtime / "wickerlane.service", text);
  // MANPATH lists both the /usr and the /usr/local man trees under root, so the same helper works
  // for the .deb's layout and for an install under a /usr/local prefix.
  return shell("MANPATH=" + (root / "usr/share/man").string() + ":" + (root / "usr/local/share/man").string() +
               " XDG_RUNTIME_DIR=" + runtime.path().string() + " /usr/bin/systemd-analyze verify --user " +
               (runtime / "wickerlane.service").string());
}

// The banner of the installed binary, started with a home of its own.
std::string bannerOf(const std::filesystem::path& binary) {
  TempDir home;
  // An empty home gives the binary no earlier pairing or state, and PATH=/nonexistent lets it find
  // no helper programs.
  ChildProcess program(binary.string(), {{"HOME", home.path().string()}, {"PATH", "/nonexistent"}});
  // Gives up after 10 s, so a binary that prints fewer lines returns what it has and the caller's
  // line count fails.
  return program.readLines(5, std::chrono::seconds(10));
}

TEST(Package, TheDebInstallsItsFilesWhereTheRulesSayAndItsProgramStarts) {
  const auto deb = theDeb();
  // Skips rather than fails, so the suite still passes in a tree where `make package` has not been
  // run.
  if (deb.empty()) GTEST_SKIP() << "no .deb in " << WICKERLANE_PACKAGE_DIR << " (make package)";
  TempDir root;
  // dpkg-deb -x only unpacks the data tree: no maintainer scripts run and the machine's dpkg
  // database is untouched.
  runCapturing({"/usr/bin/dpkg-deb", "-x", deb.string(), root.path().string()});
  for (const char* file : {"usr/bin/wickerlane", "usr/share/man/man1/wickerlane.1.gz",
                           "usr/lib/systemd/user/wickerlane.service", "usr/share/wickerlane/autostart/wickerlane.desktop",
                           "usr/share/doc/wickerlane/copyright", "usr/share/doc/wickerlane/README.md",
                           "usr/share/applications/wickerlane.desktop",
                           "usr/share/icons/hicolor/scalable/apps/wickerlane.svg",
                           "usr/share/icons/hicolor/48x48/apps/wickerlane.png",
                           "usr/share/icons/hicolor/256x256/apps/wickerlane.png"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / file)) << file;
  }
  EXPECT_TRUE(executable(root / "usr/bin/wickerlane"));

  // Depends: the shared libraries the binary links; the desktop programs
  // recommended, and libcurl (loaded only for the relay) only in a build
  // with a relay, which the default one is not.
  const std::string control = runCapturing({"/usr/bin/dpkg-deb", "-f", deb.string(), "Depends", "Recommends"});
  // dpkg-deb -f prints the fields in the order they were asked for, so the first line is Depends.
  // This assumes Depends fits on a single line.
  const std::string depends = control.substr(0, control.find('\n'));
  EXPECT_TRUE(depends.starts_with("Depends: ")) << control;
  EXPECT_NE(depends.find("libc6 (>="), std::string::npos) << control;
  EXPECT_NE(depends.find("libssl3 (>="), std::string::npos) << control;
  EXPECT_NE(depends.find("libturbojpeg0 (>="), std::string::npos) << control;
  EXPECT_NE(depends.find("libjpeg62-turbo (>="), std::string::npos) << control;
  EXPECT_NE(depends.find("zlib1g (>="), std::string::npos) << control;
  EXPECT_EQ(depends.find("libpng"), std::string::npos) << control;  // the tests' alone
  EXPECT_EQ(depends.find("curl"), std::string::npos) << control;
  // The Recommends line is matched whole, so adding, removing or reordering an alternative fails
  // this check.
  EXPECT_NE(control.find("Recommends: libsystemd0, xclip | xsel | wl-clipboard, xdg-utils, avahi-daemon"), std::string::npos) << control;
  // Searches both fields, so libcurl in Recommends fails too, not only in Depends.
  EXPECT_EQ(control.find("libcurl"), std::string::npos) << control;

  // An exact "rc=0\n" means systemd-analyze printed nothing, so a warning fails the test just as
  // an error does.
  EXPECT_EQ(verifyUnit(root.path(), "/usr/bin/wickerlane", root / "usr/lib/systemd/user/wickerlane.service"), "rc=0\n");
  const std::string unit = readFile(root / "usr/lib/systemd/user/wickerlane.service");
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=WICKERLANE_OPEN_PAGE=new-pair\n"), std::string::npos);
  EXPECT_NE(unit.find("Environment=WICKERLANE_LINES=brief\n"), std::string::npos);
  const auto autostart = root / "usr/share/wickerlane/autostart/wickerlane.desktop";
  EXPECT_NE(readFile(autostart).find("Exec=env WICKERLANE_OPEN_PAGE=new-pair WICKERLANE_LINES=brief /usr/bin/wickerlane\n"), std::string::npos);
  EXPECT_EQ(shell("/usr/bin/desktop-file-validate " + autostart.string()), "rc=0\n");
  const auto menuEntry = root / "usr/share/applications/wickerlane.desktop";
  EXPECT_EQ(shell("/usr/bin/desktop-file-validate " + menuEntry.string()), "rc=0\n");
  EXPECT_NE(readFile(menuEntry).find("Exec=env WICKERLANE_LINES=brief /usr/bin/wickerlane\nIcon=wickerlane\n"),
            std::string::npos);
  // man -l renders the local file rather than searching MANPATH. Piping through cat keeps man from
  // starting a pager, and the EXIT STATUS heading shows that the page rendered.
  EXPECT_NE(shell("/usr/bin/man -l " + (root / "usr/share/man/man1/wickerlane.1.gz").string() + " | /bin/cat")
                .find("EXIT STATUS"),
            std::string::npos);

  const std::string banner = bannerOf(root / "usr/bin/wickerlane");
  // The banner comes from the unpacked binary, not the build tree, so this also checks that the
  // package's binary runs on its own.
  EXPECT_NE(banner.find(" Pairing QR Page: http://127.0.0.1:47892\n"), std::string::npos) << banner;
  EXPECT_EQ(std::count(banner.begin(), banner.end(), '\n'), 5) << banner;
}

TEST(Package, MakeInstallHonoursDestdirAndThePrefix) {
  TempDir destdir;
  // WICKERLANE_BUILD_DIR is a string literal joined to the command at compile time. DESTDIR is
  // read by the generated install script.
  const std::string out = shell("DESTDIR=" + destdir.path().string() + " /usr/bin/cmake --install " WICKERLANE_BUILD_DIR);
  // An ASSERT, because nothing below means anything if the install failed.
  ASSERT_TRUE(out.ends_with("rc=0\n")) << out;
  // Joined as strings, not with operator/: the install prefix is absolute, and path / "/absolute"
  // would discard destdir.
  const std::filesystem::path prefix = destdir.path().string() + WICKERLANE_INSTALL_PREFIX;
  EXPECT_TRUE(executable(prefix / "bin/wickerlane"));
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/man/man1/wickerlane.1.gz"));
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/wickerlane/autostart/wickerlane.desktop"));
  const std::string installed = std::string(WICKERLANE_INSTALL_PREFIX) + "/bin/wickerlane";
  // The unit names the final path (prefix/bin/wickerlane), not the DESTDIR one. verifyUnit
  // rewrites it to destdir plus that path.
  EXPECT_EQ(verifyUnit(destdir.path(), installed, prefix / "lib/systemd/user/wickerlane.service"), "rc=0\n");
  // Nothing outside DESTDIR.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(destdir.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Each regular file under destdir has to lie under destdir plus the prefix. A rule that
    // installs to a hard-coded absolute path would land elsewhere.
    EXPECT_TRUE(entry.path().string().starts_with(prefix.string())) << entry.path();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/applications/wickerlane.desktop"));
  // The exact count also catches an extra installed file that still lies under the prefix.
  EXPECT_EQ(files, 11u);
}

// The packages a role names, as install-deps would install them.
std::set<std::string> roleList(const std::string& role) {
  // install-deps with --dry-run prints the package names for the role, one per line. The set drops
  // duplicates, and each line goes in as it is.
  std::istringstream in(runCapturing({WICKERLANE_SOURCE_DIR "/scripts/install-deps", "--dry-run", role}));
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(InstallDeps, MakeRunOnAFreshMachineInstallsNothingOnlyTheTestsOrTheBenchmarksUse) {
  const auto run = roleList("run"), test = roleList("test"), bench = roleList("bench");
  EXPECT_TRUE(run.contains("xclip") && run.contains("xdg-utils") && run.contains("libssl-dev"));
  std::set<std::string> others;
  for (const auto& p : test) others.insert(p);
  for (const auto& p : bench) others.insert(p);
  // Whatever the package role also needs is not counted as test- or bench-only.
  for (const auto& p : roleList("package")) others.erase(p);  // run's and the .deb's tools
  // Guards the subtraction above: if these were dropped from others, the later checks would pass
  // vacuously.
  for (const char* p : {"xvfb", "chromium", "wrk", "nginx-light", "googletest", "wine"}) EXPECT_TRUE(others.contains(p)) << p;

  // What apt would install for the run role on a machine that has nothing
  // (an empty package status): none of those, not even as a dependency.
  TempDir state;
  // An empty status file makes apt plan as if no package at all were installed, so every
  // dependency shows up as an Inst line.
  test::writeFile(state / "status", "");
  // -s only simulates, and --no-install-recommends keeps recommended packages out of the plan, so
  // only hard dependencies are checked.
  std::string command = "/usr/bin/apt-get -s -o Dir::State::status=" + (state / "status").string() +
                        " install --no-install-recommends";
  for (const auto& p : run) command += " " + p;
  const std::string plan = shell(command);
  // Without package lists, apt cannot plan, and that says nothing about install-deps.
  if (plan.find("Unable to locate package") != std::string::npos || !plan.ends_with("rc=0\n")) {
    GTEST_SKIP() << "apt has no package lists here:\n" << plan;
  }
  std::istringstream lines(plan);
  std::size_t installs = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Inst ")) continue;
    ++installs;
    // Takes the name between "Inst " and the next space, e.g. "Inst xclip (0.13-2 ...)" gives
    // "xclip". With no further space, find returns npos and substr takes the rest of the line.
    const std::string name = line.substr(5, line.find(' ', 5) - 5);
    EXPECT_FALSE(others.contains(name)) << name << " is installed for make run";
    // These names are checked explicitly because they are not in the test or bench lists
    // themselves.
    for (const char* p : {"nginx-common", "nginx-core", "xserver-common", "chromium-common", "wine64", "clang-14"}) {
      EXPECT_NE(name, p);
    }
  }
  // Over 20 installs shows that apt really planned from the empty status and that the loop above
  // checked something.
  EXPECT_GT(installs, 20u);
}

TEST(InstallDeps, NoServiceStartsWhilePackagesAreInstalledAndNginxStaysDisabled) {
  // apt-get, dpkg-query and systemctl as stand-ins that record what they
  // were asked, and what a package's start-up script would have been told.
  TempDir bin, record;
  // The path is handed to install-deps through WICKERLANE_POLICY_RC_D, so the machine's own policy
  // file is never touched.
  const auto policy = record / "policy-rc.d";
  auto stub = [&](const std::string& name, const std::string& body) {
    // Each stub is a shell script made executable and placed first in PATH, so install-deps runs
    // it instead of the real tool.
    test::writeFile(bin / name, "#!/bin/sh\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  };
  stub("dpkg-query", "exit 1\n");  // nothing is installed
  // On an install, the stub runs the policy file the way a package's start-up script would for
  // "nginx start" and logs its exit code. The policy therefore has to exist while packages are
  // installed.
  stub("apt-get", "echo \"apt-get $*\" >> '" + (record / "log").string() + "'\n"
                  "if [ \"$1\" = install ]; then '" + policy.string() + "' nginx start; echo \"policy says $?\" >> '" +
                  (record / "log").string() + "'; fi\n");
  stub("systemctl", "echo \"systemctl $*\" >> '" + (record / "log").string() + "'\n");
  stub("update-rc.d", "echo \"update-rc.d $*\" >> '" + (record / "log").string() + "'\n");
  // nginx's service as the package leaves it, or absent: installed, it is
  // disabled; absent, nothing is asked of systemd.
  const auto nginxUnit = record / "nginx.service";
  auto installDeps = [&] {
    // The stub directory comes first in PATH. The nginx unit and init paths point into the record
    // folder, so the test decides whether nginx looks installed.
    return shell("PATH=" + bin.path().string() + ":/usr/bin:/bin WICKERLANE_POLICY_RC_D=" + policy.string() +
                 " WICKERLANE_NGINX_UNIT=" + nginxUnit.string() + " WICKERLANE_NGINX_INIT=" +
                 (record / "nginx-init").string() + " " WICKERLANE_SOURCE_DIR "/scripts/install-deps bench");
  };
  // On the first run the unit file does not exist, so install-deps must ask nothing of systemctl.
  const std::string absent = installDeps();
  ASSERT_TRUE(absent.ends_with("rc=0\n")) << absent;
  EXPECT_EQ(readFile(record / "log").find("systemctl"), std::string::npos) << readFile(record / "log");
  // Removed so that the second run's log holds only its own calls.
  std::filesystem::remove(record / "log");

  test::writeFile(nginxUnit, "[Unit]\n");
  const std::string out = installDeps();
  ASSERT_TRUE(out.ends_with("rc=0\n")) << out;
  const std::string log = readFile(record / "log");
  EXPECT_NE(log.find("policy says 101\n"), std::string::npos) << log;  // "forbidden": nothing started
  EXPECT_NE(log.find("nginx-light"), std::string::npos) << log;
  // Checked after the run: install-deps created the policy, so it must delete it again.
  EXPECT_FALSE(std::filesystem::exists(policy));  // ours, so removed again
  EXPECT_NE(log.find("systemctl disable --now nginx\n"), std::string::npos) << log;

  // A policy that was there already is left as it was.
  test::writeFile(policy, "#!/bin/sh\nexit 101\n# the machine's own\n");
  ::chmod(policy.c_str(), 0755);
  (void)shell("PATH=" + bin.path().string() + ":/usr/bin:/bin WICKERLANE_POLICY_RC_D=" + policy.string() + " " +
              WICKERLANE_SOURCE_DIR "/scripts/install-deps bench");
  EXPECT_EQ(readFile(policy), "#!/bin/sh\nexit 101\n# the machine's own\n");
}

}  // namespace
}  // namespace wickerlane
