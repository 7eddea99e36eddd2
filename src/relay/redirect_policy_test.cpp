/*
 * Table tests for redirectAllowed under both scopes, and direct checks of isLocalAddress and
 * isLocalHost on addresses inside and just outside the local ranges.
 */
#include "relay/redirect_policy.h"

#include <gtest/gtest.h>

namespace wickerlane {
namespace {

TEST(RedirectPolicy, FollowsOnlyWhereTheRequestBelongs) {
  const struct {
    std::string_view base, target;
    RedirectScope scope;
    bool allowed;
  } cases[] = {
      // The sign-in: the same scheme, host and port only.
      {"https://identitytoolkit.googleapis.com/v1/x", "https://identitytoolkit.googleapis.com/v2/y",
       RedirectScope::sameOrigin, true},
      {"https://identitytoolkit.googleapis.com/v1/x", "https://IDENTITYTOOLKIT.googleapis.com:443/y",
       RedirectScope::sameOrigin, true},
      {"https://identitytoolkit.googleapis.com/v1/x", "https://evil.example/y", RedirectScope::sameOrigin, false},
      {"https://identitytoolkit.googleapis.com/v1/x", "http://identitytoolkit.googleapis.com/y",
       RedirectScope::sameOrigin, false},
      {"https://identitytoolkit.googleapis.com/v1/x", "https://identitytoolkit.googleapis.com:8443/y",
       RedirectScope::sameOrigin, false},
      {"http://127.0.0.1:9099/v1/x", "http://127.0.0.1:9100/y", RedirectScope::sameOrigin, false},
      {"http://127.0.0.1:9099/v1/x", "http://127.0.0.1:9099/y", RedirectScope::sameOrigin, true},
      {"https://identitytoolkit.googleapis.com/v1/x", "https://user@127.0.0.1/y", RedirectScope::sameOrigin, false},
      // The database: https within its own domain, to another of its machines.
      {"https://pair-x.firebaseio.com", "https://s-usc1c-nss-201.firebaseio.com/pairs/p.json",
       RedirectScope::databaseDomain, true},
      {"https://pair-x.firebaseio.com", "https://firebaseio.com/x", RedirectScope::databaseDomain, true},
      {"https://pair-x.firebaseio.com", "http://s-usc1c-nss-201.firebaseio.com/x", RedirectScope::databaseDomain,
       false},
      {"https://pair-x.firebaseio.com", "https://firebaseio.com.evil.example/x", RedirectScope::databaseDomain, false},
      {"https://pair-x.firebaseio.com", "https://evilfirebaseio.com/x", RedirectScope::databaseDomain, false},
      {"https://pair-x.europe-west1.firebasedatabase.app", "https://s-euw1.europe-west1.firebasedatabase.app/x",
       RedirectScope::databaseDomain, true},
      {"https://pair-x.europe-west1.firebasedatabase.app", "https://other.firebasedatabase.app/x",
       RedirectScope::databaseDomain, false},
      {"https://example.com", "https://com/x", RedirectScope::databaseDomain, false},  // never a whole TLD
      // Never to this machine or its networks, unless the base is one.
      {"https://pair-x.firebaseio.com", "https://127.0.0.1/x", RedirectScope::databaseDomain, false},
      {"https://pair-x.firebaseio.com", "https://localhost:8080/x", RedirectScope::databaseDomain, false},
      {"https://pair-x.firebaseio.com", "https://192.168.1.1/x", RedirectScope::sameOrigin, false},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000/x", RedirectScope::databaseDomain, true},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9001/x", RedirectScope::databaseDomain, true},
      {"http://127.0.0.1:9000", "http://127.0.0.2:9001/x", RedirectScope::databaseDomain, false},
      {"https://pair-x.firebaseio.com", "ftp://pair-x.firebaseio.com/x", RedirectScope::databaseDomain, false},
      {"https://pair-x.firebaseio.com", "not a url", RedirectScope::databaseDomain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectAllowed(c.base, c.target, c.scope), c.allowed) << c.base << " -> " << c.target;
  }
}

TEST(RedirectPolicy, TellsLocalAddressesAndNames) {
  for (std::string_view local : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1",
                                 "0.0.0.0", "100.64.0.1", "::1", "::", "fe80::1", "FD00::1", "::ffff:192.168.1.1"}) {
    EXPECT_TRUE(isLocalAddress(local)) << local;
  }
  for (std::string_view remote : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "2001:4860::8888", "::ffff:8.8.8.8", "fe7f::1"}) {
    EXPECT_FALSE(isLocalAddress(remote)) << remote;
  }
  // Host names are lower-cased first, so LOCALHOST is local.
  EXPECT_TRUE(isLocalHost("LOCALHOST"));
  EXPECT_TRUE(isLocalHost("db.localhost"));
  // The brackets are stripped before the IPv6 check.
  EXPECT_TRUE(isLocalHost("[::1]"));
  // Only localhost and names ending in .localhost count, not a name that merely begins with it.
  EXPECT_FALSE(isLocalHost("localhost.example.com"));
}

}  // namespace
}  // namespace wickerlane
