/*
 * Seals test items into envelope JSON texts with an AES-GCM outside the program. Each item becomes
 * one compact JSON line carrying its plaintext in base64, and the lines go, with the key in hex,
 * to the sealing script. Each line the script prints back is one envelope. On POSIX the script
 * runs as a child through runCapturing and reads the items from a file in a TempDir; on Windows
 * the lines are posted to the sealing service by sealRemotely. testKey gives a fixed, seed-derived
 * key that the envelopes and the program under test can share.
 */
#pragma once

// Envelopes sealed by Python's `cryptography` (an AES-GCM independent of
// the program's own), as the phone would seal them. Under wine, where no
// Linux program can be started, the same script serves them over loopback
// (seal_envelopes.py --serve, started beside the tests).
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/hex.h"
#include "json/json_writer.h"
#include "tests/test_support.h"
#if !defined(_WIN32)
#include "tests/spawn.h"
#endif

namespace wickerlane::test {

// One item to seal; mimeType and filename go out as empty strings when unset, and createdAtMs is
// in milliseconds.
struct SealItem {
  std::string id;
  std::string kind;
  std::string plaintext;
  std::string mimeType = "";
  std::string filename = "";
  std::int64_t createdAtMs = 1'700'000'000'000;
};

using wickerlane::toHex;

inline Bytes testKey(std::uint8_t seed = 7) {
  Bytes key(32);
  // Bytes step by 13 from the seed and wrap in uint8_t: seed 7 gives 7, 20, 33, and so on, with
  // byte 19 at 254 and byte 20 at 11.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
  return key;
}

#if !defined(_WIN32)
// Runs a program and returns its standard output.
inline std::string runCapturing(std::vector<std::string> argv) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, except the write end that dup2 makes its
  // standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string program = argv[0];
  const pid_t pid = spawnChild(std::move(argv), std::nullopt, [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  });
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn " + program);
  }
  // Reading to end of file before waitpid keeps a child with much output from blocking on a full
  // pipe; end of file comes only because the parent has already closed its own write end.
  std::string result;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, or one exiting non-zero, throws rather than returning whatever
  // output it wrote.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program + " failed");
  return result;
}

#endif

#if defined(_WIN32)
// Asks the sealing service (its port in WICKERLANE_SEALING_PORT) to seal the
// items file's lines under the key.
inline std::string sealRemotely(const std::string& keyHex, const std::string& items) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const char* port = std::getenv("WICKERLANE_SEALING_PORT");
  if (!port) throw std::runtime_error("WICKERLANE_SEALING_PORT is not set");
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  // The body's first line is the hex key and the rest are the items' lines, the same two inputs
  // the script takes as arguments on POSIX.
  const std::string body = keyHex + "\n" + items;
  const std::string request = "POST /seal HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take only part of the request, so the loop resumes from the count sent so far.
  for (std::size_t sent = 0; sent < request.size();) {
    const int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) throw std::runtime_error("send");
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[65536];
  int n;
  while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::closesocket(s);
  // An HTTP/1.0 reply ends when the connection closes, which ends the recv loop; the envelopes are
  // everything after the header's blank line.
  const auto start = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.0 200", 0) != 0 || start == std::string::npos) throw std::runtime_error("sealing failed");
  return reply.substr(start + 4);
}
#endif

// One envelope JSON text per item, sealed under `key`.
inline std::vector<std::string> sealEnvelopes(const Bytes& key, const std::vector<SealItem>& items) {
  TempDir dir;
  std::string lines;
  for (const auto& item : items) {
    const Bytes plain(item.plaintext.begin(), item.plaintext.end());
    lines += json::writeObject({{"id", std::string_view(item.id)},
                               {"kind", std::string_view(item.kind)},
                               {"plaintext_b64", std::string_view(encodeBase64(plain))},
                               {"mimeType", std::string_view(item.mimeType)},
                               {"filename", std::string_view(item.filename)},
                               {"createdAtMs", item.createdAtMs}},
                              json::Layout::Compact);
    lines += "\n";
  }
#if defined(_WIN32)
  const std::string out = sealRemotely(toHex(key), lines);
#else
  writeFile(dir / "items.jsonl", lines);
  const std::string out = runCapturing({"/usr/bin/python3", fixturePath("seal_envelopes.py").string(),
                                        toHex(key), (dir / "items.jsonl").string()});
#endif
  // Each newline-ended line of the script's output becomes one envelope.
  std::vector<std::string> envelopes;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    envelopes.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return envelopes;
}

}  // namespace wickerlane::test
