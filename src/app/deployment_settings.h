#pragma once

#include <string>

#include "platform/environment.h"

namespace wickerlane {

// The three deployment settings: build-time defaults, each overridden by the
// environment variable of the same name when that is set. And the user's
// settings, from the environment only.
struct DeploymentSettings {
  std::string rtdbUrl;         // WICKERLANE_RTDB_URL, for new pairing records
  std::string firebaseApiKey;  // WICKERLANE_FIREBASE_API_KEY, for new pairing records
  std::string identityUrl;     // WICKERLANE_IDENTITY_URL, for every sign-in
  // WICKERLANE_OPEN_PAGE=new-pair: the pairing page is opened in the browser
  // only when the record was just made (as for a program started at every
  // login); otherwise at every start.
  bool openPageOnlyForNewPair = false;
  // WICKERLANE_NOTIFY=off: no desktop notification for delivered items.
  bool notifications = true;
  // WICKERLANE_ANNOUNCE=off: the desktop is not announced on the local
  // network (DNS-SD).
  bool announce = true;
  // WICKERLANE_TRAY=off: no icon in the tray (on Windows, then no balloons
  // either: they are the tray's).
  bool tray = true;
  // WICKERLANE_LINES=brief: an item's line tells its kind and outcome but not
  // the text or link itself, for lines kept in a log or the journal.
  bool briefLines = false;
};

// FIREBASE_AUTH_EMULATOR_HOST=host:port, when set and WICKERLANE_IDENTITY_URL
// is not, makes the identity base http://host:port/identitytoolkit.googleapis.com.
DeploymentSettings resolveDeploymentSettings(const platform::EnvironmentLookup& env);

}  // namespace wickerlane
