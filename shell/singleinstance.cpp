#include "shell/singleinstance.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>

namespace shell {

namespace {

// A request is "show", one "link ADDRESS" line per link, and "end", each line ending in "\n".
constexpr char wakeRequest[] = "show\n";
constexpr char linkLine[] = "link ";
constexpr char endLine[] = "end\n";
// A request beyond this is no other Fetchora's.
constexpr qsizetype requestLimit = 1 << 20;

std::vector<std::string> requestLinks(const QByteArray& request) {
  std::vector<std::string> links;
  for (const QByteArray& line : request.split('\n'))
    if (line.startsWith(linkLine)) links.push_back(line.mid(sizeof linkLine - 1).toStdString());
  return links;
}

}  // namespace

SingleInstance::SingleInstance(const std::string& runDir) {
  const std::filesystem::path bin = std::filesystem::path(runDir) / "Bin";
  socketPath_ = (bin / socketName).string();
  std::error_code ec;
  std::filesystem::create_directories(bin, ec);
  // Close-on-exec: a child (a recorder, a guard) must not keep the run directory held after us.
  lockFd_ = ::open((bin / lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    holder_ = true;
    return;
  }
  int rc;
  while ((rc = ::flock(lockFd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  holder_ = rc == 0;
  if (!holder_) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

SingleInstance::~SingleInstance() {
  stopListening();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::stopListening() {
  delete server_;
  server_ = nullptr;
}

bool SingleInstance::wakeHolder(const std::vector<std::string>& links) const {
  std::string request = wakeRequest;
  for (const std::string& link : links)
    if (link.find_first_of("\r\n") == std::string::npos) request += linkLine + link + "\n";
  request += endLine;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  if (ok) {
    // The holder closes the connection once it has read the request; a holder that hangs is not
    // waited for long.
    ::shutdown(fd, SHUT_WR);
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, 2000);
  }
  ::close(fd);
  return ok;
}

void SingleInstance::listen(std::function<void(const std::vector<std::string>& links)> onWake) {
  if (!holder_ || lockFd_ < 0 || server_) return;
  onWake_ = std::move(onWake);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Holding the lock, any socket left here is a dead holder's.
  QLocalServer::removeServer(QString::fromStdString(socketPath_));
  if (!server_->listen(QString::fromStdString(socketPath_))) return;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // A request may come in pieces: it is taken once its end line has come.
      auto request = std::make_shared<QByteArray>();
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket, request] {
        request->append(socket->readAll());
        const bool whole = request->endsWith(endLine);
        if (!whole && request->size() < requestLimit) return;
        if (whole && request->startsWith(wakeRequest) && onWake_) onWake_(requestLinks(*request));
        socket->disconnectFromServer();
      });
    }
  });
}

}  // namespace shell
