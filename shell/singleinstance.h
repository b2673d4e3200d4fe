#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

class QLocalServer;

namespace shell {

// One window per run directory. The first program to start on a run directory holds a lock on
// Bin/fetchora.lock for its whole life and listens on Bin/fetchora.socket; a second one finds the
// lock taken, asks the holder to bring its window to the front, and ends without touching the
// desktop proxy or any file. The lock goes with the holder's death, however it dies.
class SingleInstance : public QObject {
  Q_OBJECT

public:
  // Takes the lock when it is free; needs no application object and writes nothing but the lock
  // file (and Bin/, when the run directory has none yet).
  explicit SingleInstance(const std::string& runDir);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether this program holds the run directory. A run directory where no lock can be made (a
  // folder the user cannot write) counts as held: there is nothing another program could share.
  bool holder() const { return holder_; }

  // In a second program: asks the holder to show its window and to open links (its command line's
  // http(s) links). False when it could not be reached.
  bool wakeHolder(const std::vector<std::string>& links = {}) const;

  // In the holder: listens for other programs' requests (once the application exists) and runs
  // onWake for each, with the links it handed over (lines that hold a line break are never sent).
  void listen(std::function<void(const std::vector<std::string>& links)> onWake);
  // Stops listening, while the application still exists; the lock stays until the end.
  void stopListening();

  static constexpr const char* lockName = "fetchora.lock";
  static constexpr const char* socketName = "fetchora.socket";

private:
  std::string socketPath_;
  int lockFd_ = -1;
  bool holder_ = false;
  QLocalServer* server_ = nullptr;
  std::function<void(const std::vector<std::string>&)> onWake_;
};

}  // namespace shell
