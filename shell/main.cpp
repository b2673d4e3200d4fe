// Fetchora: the window program.

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QTimer>

#include "browser/replaycapture.h"
#include "browser/webengine.h"
#include "core/session.h"
#include "shell/captureengine.h"
#include "shell/mainwindow.h"
#include "shell/qtdialogs.h"
#include "shell/qttranslation.h"
#include "shell/singleinstance.h"
#include "shell/startup.h"
#include "util/log.h"
#include "util/runlocation.h"
#include "util/sessionbus.h"

namespace {

// The program's own folder, known before Qt is: the run directory of a portable program.
std::string programFolder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path(ec).string() : self.parent_path().string();
}

namespace startup = shell::startup;

// What the command line asks for, and whether a window can open, is settled before Qt starts: Qt
// ends a program that finds no display. The exit code when no window is to open.
std::optional<int> answerWithoutWindow(const startup::CommandLine& commandLine, int argc, char* argv[]) {
  switch (commandLine.request) {
    case startup::Request::Help:
      std::cout << startup::helpText();
      return 0;
    case startup::Request::Version:
      std::cout << startup::versionLine() << "\n";
      return 0;
    case startup::Request::Bad:
      std::cerr << "fetchora: " << commandLine.badArgument << ": " << commandLine.problem << " (see fetchora --help)\n"
                << startup::usageLine() << "\n";
      return 2;
    case startup::Request::Window:
      break;
  }
  if (const std::string problem = startup::displayProblem(argc, argv); !problem.empty()) {
    std::cerr << problem << "\n";
    return 1;
  }
  return std::nullopt;
}

// The program's names and icon, which every top-level window takes: the main window and the
// replay window.
void nameApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("Fetchora"));
  QApplication::setApplicationVersion(QStringLiteral(FETCHORA_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("org.fetchora.Fetchora"));
  QIcon icon;
  for (const char* size : {"48", "128", "256"})
    icon.addFile(QStringLiteral(":/icons/fetchora-%1.png").arg(QLatin1String(size)));
  QApplication::setWindowIcon(icon);
  shell::installQtTranslation(app);
}

// The main window with its replay capture window beside it, until the user closes it.
int runWindow(const std::string& runDir, shell::QtDialogs& dialogs, const startup::CommandLine& commandLine,
              shell::SingleInstance& instance) {
  shell::MainWindow window(QString::fromStdString(runDir), dialogs);
  if (!window.initialize()) return 1;
  // Goes before the main window, taking its browser window and private engine with it.
  browser::ReplayCapture replayCapture(window, window, std::nullopt, &window.session().recorder());
  QObject::connect(&window, &shell::MainWindow::openWebRequested, &replayCapture, &browser::ReplayCapture::openWindow);
  QObject::connect(&window, &shell::MainWindow::openLinksRequested, &replayCapture,
                   [&replayCapture](const QStringList& links, int source) {
                     std::vector<std::string> addresses;
                     for (const QString& link : links) addresses.push_back(link.toStdString());
                     replayCapture.openLinks(addresses, source);
                   });
  QObject::connect(&replayCapture, &browser::ReplayCapture::linksReturned, &window, &shell::MainWindow::returnLinks);
  // Links of a later start are opened as this start's own: by the kind of page each turns out to be,
  // and put back into the product page's field when the browser window closes before them.
  instance.listen([&window, &replayCapture](const std::vector<std::string>& links) {
    window.showNormal();
    window.raise();
    window.activateWindow();
    replayCapture.openLinks(links, 0);
  });
  window.show();
  if (!commandLine.links.empty())
    QTimer::singleShot(0, &replayCapture, [&replayCapture, links = commandLine.links] { replayCapture.openLinks(links, 0); });
  const int code = QApplication::exec();
  instance.stopListening();
  return code;
}

}  // namespace

int main(int argc, char* argv[]) {
  const startup::CommandLine commandLine = startup::readCommandLine(argc, argv);
  if (const std::optional<int> code = answerWithoutWindow(commandLine, argc, argv)) return *code;

  const std::string programDir = programFolder();
  const util::runlocation::RunLocation location = util::runlocation::choose(programDir);
  // A second window on the same run directory hands over to the first and touches nothing: not
  // the desktop proxy that the first may have set, not the root certificate, not the settings.
  shell::SingleInstance instance(location.runDir);
  if (!instance.holder()) {
    if (!instance.wakeHolder(commandLine.links))
      std::cerr << "fetchora: another Fetchora holds " << location.runDir << " but did not answer\n";
    return 0;
  }

  // Qt asks for the session bus as it starts; where none runs, libdbus would autolaunch one that
  // outlives the window.
  util::keepSessionBusFromAutolaunching();
  browser::prepareWebEngine();
  QApplication app(argc, argv);
  nameApplication(app);

  shell::QtDialogs dialogs;
  if (location.installed) {
    const auto layout = util::runlocation::layOut(location.runDir, util::runlocation::installedFiles(programDir),
                                                   util::runlocation::userDownloadFolder());
    if (!layout.problem.empty()) std::cerr << "fetchora: " << layout.problem << "\n";
  }
  // Relative paths of the tools and task folders are taken from the run directory.
  QDir::setCurrent(QString::fromStdString(location.runDir));
  util::log::open(location.runDir);
  util::log::write("window", "started in " + location.runDir);

  shell::captureengine::prepare(location.runDir, dialogs);
  return runWindow(location.runDir, dialogs, commandLine, instance);
}
