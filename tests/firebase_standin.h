#pragma once

// The Python stand-in for the identity service and the realtime database
// (tests/fixtures/firebase_standin.py), steered over its control paths.
#include <boost/json.hpp>

#include "tests/child_process.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "tests/sealing.h"

namespace wickerlane::test {

class FirebaseStandIn {
 public:
  FirebaseStandIn()
      : process_("/usr/bin/python3", {{"PATH", "/usr/bin:/bin"}}, "",
                 {fixturePath("firebase_standin.py").string()}) {
    const std::string first = process_.readLines(1, std::chrono::seconds(20));
    port_ = static_cast<std::uint16_t>(std::stoi(first));
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The identity service's base, as the Auth emulator serves it.
  std::string identityUrl() const { return url() + "/identitytoolkit.googleapis.com"; }

  void control(const std::string& path, const std::string& body) {
    runCapturing({"/usr/bin/curl", "-s", "-o", "/dev/null", "--data-binary", body, url() + "/_control/" + path});
  }
  void addEntry(const std::string& key, const std::string& envelopeJson) { control("entry/" + key, envelopeJson); }
  // Many entries in one request; keys and envelopes pairwise.
  void addEntries(const std::vector<std::string>& keys, const std::vector<std::string>& envelopes) {
    std::string body = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) body += ",";
      json::appendString(body, keys[i]);
      body += ":" + envelopes[i];
    }
    body += "}";
    TempDir dir;
    writeFile(dir / "entries.json", body);
    std::string fromFile = "@";  // built in place: GCC 12 warns falsely of "@" + a temporary
    fromFile += (dir / "entries.json").string();
    runCapturing({"/usr/bin/curl", "-s", "-o", "/dev/null", "--data-binary", fromFile, url() + "/_control/entries"});
  }
  void scriptSignIn(const std::string& responsesJson) { control("signin", "{\"responses\":" + responsesJson + "}"); }
  void scriptStream(const std::string& json) { control("stream", json); }
  void scriptMember(const std::string& json) { control("member", json); }
  // A token that another identity service (the Auth emulator) gave out.
  void acceptToken(const std::string& idToken) {
    std::string body = "{\"idToken\":";
    json::appendString(body, idToken);
    control("token", body + "}");
  }

  boost::json::array log() {
    return boost::json::parse(runCapturing({"/usr/bin/curl", "-s", url() + "/_control/log"})).as_array();
  }
  boost::json::object inbox() {
    return boost::json::parse(runCapturing({"/usr/bin/curl", "-s", url() + "/_control/inbox"})).as_object();
  }

 private:
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace wickerlane::test
