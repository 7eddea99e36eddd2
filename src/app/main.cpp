// Wickerlane desktop: receives sealed items from the paired phone and puts
// them on the clipboard. No arguments; runs until it is stopped from outside.
#include <optional>
#include <string>

#include "app/banner.h"
#include "app/console_writer.h"
#include "app/deployment_settings.h"
#include "app/notifier.h"
#include "common/base64.h"
#include "delivery/delivery_handler.h"
#include "localserver/local_server.h"
#include "localserver/pairing_page.h"
#include "pairing/pairing_record.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/random_source.h"
#include "platform/tcp.h"
#include "relay/curl_transport.h"
#include "relay/relay_loop.h"

namespace {

constexpr unsigned kDownloadFolderMode = 0755;

}  // namespace

int main() {
  using namespace wickerlane;
  platform::prepareProcess();

  const auto env = platform::processEnvironment();
  const auto settings = resolveDeploymentSettings(env);
  // Lines go out on a task of their own: a console that is not read never
  // holds up a delivery.
  ConsoleWriter consoleWriter(platform::standardOutput());
  const auto console = consoleWriter.sink();

  // 1. The pairing record.
  const auto [config, newPair] = loadOrCreatePairing({
      .appDataFolder = platform::appDataFolder(env),
      .hostName = platform::hostName(),
      .rtdbUrl = settings.rtdbUrl,
      .firebaseApiKey = settings.firebaseApiKey,
      .random = platform::systemRandomSource(),
  });

  // 2. The key, decoded once. A fault keeps the bytes decoded ahead of it;
  // a key that is not 32 bytes then opens no envelope.
  Bytes pairingKey;
  (void)decodeBase64(config.PairingKeyB64, pairingKey);

  // 3-4. The downloads folder; a failure shows later as pictures not saved.
  const auto downloadDir = platform::downloadFolder(env);
  (void)platform::makeFolders(downloadDir, kDownloadFolderMode);

  // 5-6. The one delivery handler, with the ids already taken and the one
  // lock that guards them.
  const auto launcher = platform::makeChildLauncher();
  const auto desktop = platform::makeDesktopActions(env, *launcher);
  // A desktop notification for each item, sent by a task of its own, unless
  // turned off.
  const auto notifications = platform::makeNotificationService();
  std::optional<Notifier> notifier;
  if (settings.notifications) notifier.emplace(*notifications);
  DeliveryHandler handler(std::move(pairingKey), downloadDir, *desktop, console,
                          notifier ? notifier->sink() : DeliveredSink{});

  // 7. The QR payload, made once.
  const std::string payload = qrPayload(config);
  // 8. The two routes: "/handoff" to the handler, the rest to the page, which
  // the server's task makes once before it serves. A payload too large for
  // one QR symbol (a host name of hundreds of characters) leaves the page
  // empty.
  LocalRoutes routes{handler.asFunction(), [pageConfig = config, payload] {
                       return pairingPageHtml(pageConfig, payload).value_or("");
                     }};

  // 9-10. The listener, before the banner and the browser, so that the
  // browser's first request waits in the backlog; if the port is taken the
  // program runs on without a local server, silently.
  std::optional<LocalServer> server;
  if (auto listener = platform::TcpListener::listenOnAllAddresses(kLocalServerPort)) {
    server.emplace(std::move(*listener), std::move(routes));
    server->start();
  }

  // 11. The banner.
  for (const auto& line : bannerLines(config)) console(line);

  // 12. The browser, not waited for; started at every login, only for a new
  // pair.
  if (newPair || !settings.openPageOnlyForNewPair) (void)desktop->openBrowser(kPairingPageUrl);

  // 13. The relay loop, on this task, for the rest of the run.
  const auto transport = makeCurlTransport(env);
  RelayRequests requests(*transport, settings.identityUrl);
  runRelayLoop(requests, config, handler.asFunction(), systemRelayClock());
}
