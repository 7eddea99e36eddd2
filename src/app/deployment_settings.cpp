/*
 * Resolves the deployment settings: environment variables over build-time defaults, then the
 * user's flags.
 */
#include "app/deployment_settings.h"

namespace wickerlane {

DeploymentSettings resolveDeploymentSettings(const platform::EnvironmentLookup& env) {
  DeploymentSettings settings{
      .rtdbUrl = env("WICKERLANE_RTDB_URL").value_or(WICKERLANE_DEFAULT_RTDB_URL),
      .firebaseApiKey =
          env("WICKERLANE_FIREBASE_API_KEY").value_or(WICKERLANE_DEFAULT_FIREBASE_API_KEY),
      .identityUrl = WICKERLANE_DEFAULT_IDENTITY_URL,
  };
  // A set WICKERLANE_IDENTITY_URL wins even when empty; the emulator host is used only when that
  // is unset and nonEmpty yields a value.
  if (auto identity = env("WICKERLANE_IDENTITY_URL")) {
    settings.identityUrl = *identity;
  } else if (auto emulator = platform::nonEmpty(env, "FIREBASE_AUTH_EMULATOR_HOST")) {
    settings.identityUrl = "http://" + *emulator + "/identitytoolkit.googleapis.com";
  }
  // Flags compare the whole value: only exactly "new-pair" or "brief" switches on, only exactly
  // "off" switches off; unset keeps the default.
  settings.openPageOnlyForNewPair = env("WICKERLANE_OPEN_PAGE") == "new-pair";
  settings.notifications = env("WICKERLANE_NOTIFY") != "off";
  settings.announce = env("WICKERLANE_ANNOUNCE") != "off";
  settings.tray = env("WICKERLANE_TRAY") != "off";
  settings.briefLines = env("WICKERLANE_LINES") == "brief";
  return settings;
}

}  // namespace wickerlane
