/*
 * Builds the usage text and answers the command line before the program starts serving. The usage
 * text puts the pairing page's address on the fixed local port, and the pairing-record and picture
 * folders, worked out from the given environment, into fixed wording. handleArguments returns
 * nothing when there are no arguments, so the caller goes on to run. It returns 0 after writing
 * help or the version to `out`, and 2 after writing the usage to `err` for anything else.
 */
#include "app/arguments.h"

#include "localserver/local_endpoint.h"
#include "localserver/local_server.h"
#include "pairing/pairing_record.h"
#include "platform/machine.h"

namespace wickerlane {

// WICKERLANE_VERSION has to be defined when this file is built; the version line prints it after
// the program's name.
std::string_view programVersion() { return WICKERLANE_VERSION; }

// `env` only settles where the folders lie, so the text differs between users and machines but its
// wording stays the same.
std::string usageText(const platform::EnvironmentLookup& env) {
  std::string text =
      "Usage: wickerlane [--help | --version]\n"
      "\n"
      "Puts what the paired phone sends (one-time codes, links, texts, photos,\n"
      "screenshots) on the clipboard at once, and saves pictures. Started without\n"
      "arguments it serves the pairing page on ";
  text += pageUrlOn(kLocalServerPort);
  text +=
      " (while another\n"
      "program holds that port, on a loopback port of its own that it prints) and\n"
      "waits for items until it is stopped; started again while it runs, it shows\n"
      "that page.\n"
      "\n"
      "Settings (environment variables):\n"
      "  WICKERLANE_OPEN_PAGE=new-pair  open the pairing page only for a new pair\n"
      "  WICKERLANE_NOTIFY=off          no desktop notifications\n"
      "  WICKERLANE_ANNOUNCE=off        not announced on the local network\n"
      "  WICKERLANE_TRAY=off            no tray icon\n"
      "  WICKERLANE_LINES=brief         item lines without the copied text or link\n"
      "  WICKERLANE_RTDB_URL, WICKERLANE_FIREBASE_API_KEY\n"
      "                                 the relay that a new pairing record receives\n"
      "  WICKERLANE_IDENTITY_URL        the relay's identity service\n"
      "\n"
      "Files:\n";
  // folderForPeople turns each path into the form the usage shows, with the same environment that
  // located the path.
  text += "  " + platform::folderForPeople(pairingFilePath(platform::appDataFolder(env)), env) +
          "  the pairing record (delete it to pair anew)\n";
  text += "  " + platform::folderForPeople(platform::downloadFolder(env), env) + "  saved pictures\n";
  return text;
}

// A nullopt result means no argument asked for anything else, and the caller should start
// normally; any number is an exit status.
std::optional<int> handleArguments(std::span<const std::string_view> args, const platform::EnvironmentLookup& env,
                                   const platform::LineSink& out, const platform::LineSink& err) {
  if (args.empty()) return std::nullopt;
  // Only a lone argument counts, so "--help --version" or "--help x" falls through to the usage
  // error.
  if (args.size() == 1 && args[0] == "--help") {
    out(usageText(env));
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out("wickerlane " + std::string(programVersion()) + "\n");
    return 0;
  }
  // Unknown or extra arguments get the whole usage on the error sink, then status 2.
  err(usageText(env));
  return 2;
}

}  // namespace wickerlane
