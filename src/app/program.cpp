#include "app/program.h"

#include <atomic>
#include <charconv>
#include <optional>
#include <string>

#include "app/arguments.h"
#include "app/banner.h"
#include "app/console_writer.h"
#include "app/deployment_settings.h"
#include "app/clipboard_choice.h"
#include "app/lan_presence.h"
#include "app/log_file.h"
#include "app/notifier.h"
#include "common/base64.h"
#include "common/terminal_text.h"
#include "delivery/delivery_handler.h"
#include "localserver/local_endpoint.h"
#include "localserver/local_server.h"
#include "localserver/pairing_page.h"
#include "pairing/pairing_record.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/lan_announcer.h"
#include "platform/machine.h"
#include "platform/notifications.h"
#include "platform/process.h"
#include "platform/random_source.h"
#include "platform/tcp.h"
#include "platform/tray.h"
#include "relay/curl_transport.h"
#include "relay/relay_loop.h"

namespace wickerlane {
namespace {

constexpr unsigned kDownloadFolderMode = 0755;

std::string trayTooltip(const PairingConfig& config) {
  return "Wickerlane \xe2\x80\x94 " + config.MacName + "\nPair Hash: " + sha256Prefix12(config.PairID);
}

// Where a running Wickerlane says its page is served now, for a second
// start: the port alone, so that nothing but a loopback page can be named.
constexpr std::string_view kPagePortFileName = "page-port";

// How long the log's last line may take to reach the file before the
// process ends.
constexpr std::chrono::milliseconds kLastLineWait{1000};

std::string runningPageUrl(const std::filesystem::path& ownDataFolder) {
  const auto text = platform::readWholeFile(ownDataFolder / kPagePortFileName, 16);
  if (!text) return pageUrlOn(kLocalServerPort);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (error != std::errc() || end != text->data() + text->size() || port == 0 || port > 65535) {
    return pageUrlOn(kLocalServerPort);
  }
  return pageUrlOn(static_cast<std::uint16_t>(port));
}

void savePagePort(const std::filesystem::path& ownDataFolder, std::uint16_t port) {
  (void)platform::makeFolders(ownDataFolder, 0700);
  (void)platform::replaceFile(ownDataFolder / kPagePortFileName, std::to_string(port), {.newFileMode = 0600});
}

}  // namespace

std::string alreadyRunningLine(std::string_view pageUrl) {
  return "Wickerlane is already running; its pairing page: " + std::string(pageUrl) + "\n";
}

int runWickerlane(ProgramStyle style, std::span<const std::string_view> args) {
  platform::prepareProcess();
  const bool windowless = style == ProgramStyle::windowless;

  const auto env = platform::processEnvironment();
  if (const auto exitCode = handleArguments(args, env, platform::standardOutput(), platform::standardError())) {
    return *exitCode;
  }
  auto settings = resolveDeploymentSettings(env);
  if (windowless) {
    // Started at login with nobody watching: the page waits in the tray, and
    // the log keeps no copied text.
    settings.openPageOnlyForNewPair = true;
    settings.briefLines = true;
  }
  // Lines go out on a task of their own: a console (or log) that is not
  // written to in time never holds up a delivery.
  const auto ownDataFolder = platform::logFolder(env);
  std::optional<LogFile> logFile;
  if (windowless) logFile.emplace(ownDataFolder / "wickerlane.log");
  // On a terminal, what a text or a device name holds cannot rewrite the
  // screen: its controls are shown as escapes (the clipboard still gets the
  // bytes unchanged). A pipe or a file gets the lines exactly.
  platform::LineSink out = logFile ? logFile->sink() : platform::standardOutput();
  if (!logFile && platform::standardOutputIsTerminal()) {
    out = [raw = std::move(out)](std::string_view line) { raw(visibleControls(line)); };
  }
  ConsoleWriter consoleWriter(std::move(out));
  const auto console = consoleWriter.sink();

  const auto launcher = platform::makeChildLauncher();
  const auto desktop = makePlatformDesktopActions(env, *launcher);

  // One Wickerlane per user: a second start (the menu entry, a second
  // shortcut, the unit beside the autostart entry) brings up the running
  // one's page instead of delivering every relay item a second time.
  const auto instance = platform::claimInstance(env);
  if (instance.alreadyRunning) {
    const std::string pageUrl = runningPageUrl(ownDataFolder);
    if (!windowless) consoleWriter.write(alreadyRunningLine(pageUrl));
    (void)desktop->openBrowser(pageUrl);  // started, not waited for
    return 0;
  }

  if (windowless) consoleWriter.write("Wickerlane " + std::string(programVersion()) + " started\n");

  const auto [config, newPair, notKept] = loadOrCreatePairing({
      .appDataFolder = platform::appDataFolder(env),
      .hostName = platform::hostName(),
      .rtdbUrl = settings.rtdbUrl,
      .firebaseApiKey = settings.firebaseApiKey,
      .random = platform::systemRandomSource(),
  });

  if (notKept) {
    consoleWriter.write("Wickerlane cannot save its pairing record (" + notKept->message +
                        "): it serves this run only, and after a restart the phone must pair again.\n");
  }

  // The key, decoded once. A fault keeps the bytes decoded ahead of it; a
  // key that is not 32 bytes then opens no envelope.
  Bytes pairingKey;
  (void)decodeBase64(config.PairingKeyB64, pairingKey);

  // A folder that cannot be made shows later as pictures not saved.
  const auto downloadDir = platform::downloadFolder(env);
  (void)platform::makeFolders(downloadDir, kDownloadFolderMode);

  // Where notifications go: through the tray where there is one (it takes
  // the menu's "Notifications" choice; on Windows they are its balloons, on
  // Linux it hands them to the desktop's service), else the desktop's
  // service. A notifier of their own sends them, unless turned off.
  std::optional<DeliveryHandler> handler;
  // The handler as the tray's task and the console's end events see it: set
  // once it is made (the tray exists before it, to carry its notifications).
  std::atomic<DeliveryHandler*> made{nullptr};
  // The desktop on the local network, while the hand-off's port is its own
  // (made before the server, whose watcher may start it).
  std::unique_ptr<platform::LanAnnouncer> announcer;
  std::optional<LanPresence> presence;
  // Where the page is served now, for the tray and notification clicks:
  // set once the server is up.
  std::optional<LocalEndpoint> endpoint;
  std::atomic<LocalEndpoint*> serving{nullptr};
  const auto pageUrl = [&serving] {
    const LocalEndpoint* e = serving.load();
    return e ? e->pageUrl() : pageUrlOn(kLocalServerPort);
  };
  platform::TraySetup traySetup{
      .tooltip = trayTooltip(config),
      .picturesFolder = downloadDir,
      .showPage = [&desktop, &pageUrl] { (void)desktop->openBrowser(pageUrl()); },
      // Ended between pictures: no half-written file stays behind.
      .quit =
          [&made, &consoleWriter, windowless] {
            if (windowless) {
              // The log's last line, given a moment to reach the file.
              consoleWriter.write("Wickerlane quit\n");
              (void)consoleWriter.waitUntilWritten(kLastLineWait);
            }
            DeliveryHandler* const writer = made.load();
            if (!writer) platform::endProcess(0);  // nothing written yet
            writer->whileNoFileIsBeingWritten([] { platform::endProcess(0); });
          },
      .notifications = settings.notifications,
      .env = env,
      .choicesFile = ownDataFolder / "tray-choices.txt",
  };
  const auto tray = settings.tray ? platform::makeTray(traySetup) : nullptr;
  const auto desktopNotifications = tray ? nullptr : platform::makeNotificationService();
  platform::NotificationService& notifications = tray ? *tray : *desktopNotifications;
  std::optional<Notifier> notifier;
  // A click on a notification opens its link, picture or the page, as the
  // browser is opened: started, not waited for.
  if (settings.notifications) {
    notifier.emplace(notifications, NotifierOptions{.open = [&desktop](const std::string& target) {
                                                      (void)desktop->openBrowser(target);
                                                    },
                                                    .pageUrl = pageUrl});
  }

  // The items delivered before, beside the pairing record: a sealed item
  // captured on the way is delivered once, ever. A new pair starts with none.
  auto delivered = DeliveredItems::open(
      pairingFilePath(platform::appDataFolder(env)).parent_path() / kDeliveredItemsFileName, newPair);
  if (delivered.failure) {
    consoleWriter.write("Wickerlane cannot keep its list of delivered items (" + delivered.failure->message +
                        "): after a restart, an item sent again could be delivered again.\n");
  }

  // Where nobody watches, the log also keeps a line for each failure that a
  // notification tells (never an item's content), an unopened envelope at
  // most once in the notice's interval, so that forgeries cannot flood it.
  DeliveryObservers observers = notifier ? notifier->observers() : DeliveryObservers{};
  UnopenedPace unopenedPace;
  if (windowless) {
    observers = {[inner = observers.delivered, &consoleWriter](const Delivered& item) {
                   if (auto line = failureLogLine(item)) consoleWriter.write(*line);
                   if (inner) inner(item);
                 },
                 [inner = observers.unopened, &consoleWriter, &unopenedPace](std::string_view source) {
                   if (unopenedPace.due(std::chrono::steady_clock::now())) consoleWriter.write(unopenedLogLine(source));
                   if (inner) inner(source);
                 }};
  }

  // The one delivery handler, with the items and ids already taken and the
  // one lock that guards them.
  handler.emplace(std::move(pairingKey), downloadDir, *desktop, console, std::move(observers),
                  settings.briefLines ? ConsoleLines::brief : ConsoleLines::full, std::move(delivered.items),
                  // Where no log keeps why a copy failed (Windows' keeps it),
                  // the line says it; the Windows console keeps its texts.
                  platform::platformName() == "Windows" ? CopyFailures::unexplained : CopyFailures::explained);
  made.store(&*handler);
  platform::whenAskedToEnd(traySetup.quit);

  // The QR payload, made once. "/handoff" goes to the handler, the rest to
  // the page, which the server's task makes once before it serves. A
  // payload too large for one QR symbol (a host name of hundreds of
  // characters) leaves the page empty.
  const std::string payload = qrPayload(config);
  // The Windows console program keeps its own texts; the others say where
  // they run and that no console window needs to stay open.
  PageTexts pageTexts{.platformName = std::string(platform::platformName()),
                      .picturesFolder = platform::folderForPeople(downloadDir, env)};
  if (windowless || pageTexts.platformName != "Windows") pageTexts.keepRunning = "Keep Wickerlane running while working.";
  LocalRoutes routes{handler->asFunction(), [pageConfig = config, payload, pageTexts] {
                       return pairingPageHtml(pageConfig, payload, pageTexts).value_or("");
                     }};

  // The listener before the banner and the browser, so that the browser's
  // first request waits in the backlog. If another program holds the port,
  // the page is served on a loopback port of its own (this user's own
  // Wickerlane was found above), and the user is told: in a line, in the
  // tray's tooltip and in a notification, once when it is taken and once
  // when it is free again.
  const bool relay = !config.RTDBUrl.empty();
  const std::string tooltip = trayTooltip(config);
  auto tell = [&, relay](const PortNotice& notice) {
    const std::string text = portNoticeText(notice, relay);
    consoleWriter.write(text + "\n");
    const bool taken = notice.what == PortNotice::What::taken;
    if (tray) {
      tray->setTooltip(taken ? tooltip + "\nPort " + std::to_string(notice.port) + " in use by another program"
                             : tooltip);
    }
    if (notifier) {
      notifier->notifyNotice({.summary = taken ? "Port " + std::to_string(notice.port) + " is in use by another program"
                                               : "Port " + std::to_string(notice.port) + " is free again",
                              .body = text,
                              .image = {},
                              .target = pageUrl()});
    }
    if (!taken) {
      savePagePort(ownDataFolder, notice.port);
      if (presence) presence->start();
    }
  };
  if (settings.announce) {
    if (auto key = decodeBase64(config.PairingKeyB64)) {
      announcer = platform::makeLanAnnouncer();
      presence.emplace(*announcer, std::move(*key), kLocalServerPort);
    }
  }
  endpoint.emplace(std::move(routes), tell);
  serving.store(&*endpoint);
  savePagePort(ownDataFolder, endpoint->pagePort());

  for (const auto& line : bannerLines(config, platform::platformName(), endpoint->pageUrl())) console(line);
  endpoint->start();
  if (endpoint->servesHandoff() && presence) presence->start();

  // The browser, not waited for; at every start, or only for a new pair.
  if (newPair || !settings.openPageOnlyForNewPair) (void)desktop->openBrowser(endpoint->pageUrl());

  // The relay loop, on this task, for the rest of the run.
  const auto transport = makeCurlTransport(env);
  RelayRequests requests(*transport, settings.identityUrl);
  runRelayLoop(requests, config, handler->asFunction(), systemRelayClock());
  return 0;
}

}  // namespace wickerlane
