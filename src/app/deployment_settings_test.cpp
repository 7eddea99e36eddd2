/*
 * Checks that resolveDeploymentSettings lays the environment over the build defaults and picks the
 * right identity base.
 */
#include "app/deployment_settings.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace wickerlane {
namespace {

using test::fakeEnvironment;

TEST(DeploymentSettings, EnvironmentOverridesTheBuildDefaults) {
  const auto plain = resolveDeploymentSettings(fakeEnvironment({}));
  // With nothing set, the identity base is the build default, expected here to be the public
  // identity service.
  EXPECT_EQ(plain.identityUrl, "https://identitytoolkit.googleapis.com");

  // No WICKERLANE_IDENTITY_URL here, so the emulator host "h:9" gives the http base.
  const auto set = resolveDeploymentSettings(fakeEnvironment({{"WICKERLANE_RTDB_URL", "https://db"},
                                                              {"WICKERLANE_FIREBASE_API_KEY", "K"},
                                                              {"FIREBASE_AUTH_EMULATOR_HOST", "h:9"}}));
  EXPECT_EQ(set.rtdbUrl, "https://db");
  EXPECT_EQ(set.firebaseApiKey, "K");
  EXPECT_EQ(set.identityUrl, "http://h:9/identitytoolkit.googleapis.com");

  // When both are set, WICKERLANE_IDENTITY_URL wins over the emulator host.
  const auto both = resolveDeploymentSettings(
      fakeEnvironment({{"WICKERLANE_IDENTITY_URL", "http://id"}, {"FIREBASE_AUTH_EMULATOR_HOST", "h:9"}}));
  EXPECT_EQ(both.identityUrl, "http://id");
}

}  // namespace
}  // namespace wickerlane
