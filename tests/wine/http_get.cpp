// Fetches one page over HTTP/1.1 from a Windows process, as the user's own
// browser would under wine: http_get PORT [PATH]. Writes the status line's
// code, a line feed and the body to standard output.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  _setmode(_fileno(stdout), _O_BINARY);  // the body's bytes as they came
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  // HTTP/1.1, and closed from this end once the body is in, as a browser
  // does: the server's port is not left waiting out a close of its own.
  const std::string request = std::string("GET ") + (argc > 2 ? argv[2] : "/") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              argv[1] + "\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string reply;
  char buffer[16384];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || reply.size() < want) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    const auto end = reply.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      const auto field = reply.find("Content-Length: ");
      if (field == std::string::npos || field > end) break;
      want = end + 4 + std::strtoul(reply.c_str() + field + 16, nullptr, 10);
    }
  }
  closesocket(s);
  const auto space = reply.find(' ');
  const auto body = reply.find("\r\n\r\n");
  if (space == std::string::npos || body == std::string::npos) return 1;
  std::fwrite(reply.data() + space + 1, 1, 3, stdout);
  std::fputc('\n', stdout);
  std::fwrite(reply.data() + body + 4, 1, reply.size() - body - 4, stdout);
  return 0;
}
