#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include <sys/types.h>

namespace download {

// One outside program started from an argument vector, never through a shell. Its standard output
// and standard error share one pipe that the program reads; standard input is /dev/null, or a pipe
// that the program writes when asked for (Options::inputPipe). The child
// inherits no descriptor of ours but these (the engine's sockets are closed on exec) and starts
// with default signal handling and an empty signal mask, whatever this process blocks.
class ChildProcess {
public:
  struct Options {
    // Leader of a process group of its own (pid == group id), so that Bin/Haltrec can interrupt
    // it and everything it starts, as Ctrl+C in its terminal would.
    bool ownProcessGroup = false;
    // What the child gets when this program ends, however it ends (see endWithProgram): SIGINT
    // lets ffmpeg close its file; 0 leaves the child to run.
    int endSignal = SIGTERM;
    // Standard input is a pipe whose write end (input(), non-blocking) the program keeps.
    bool inputPipe = false;
  };

  ChildProcess() = default;
  ~ChildProcess();  // closes the pipe; a child still running is left to run and reaped later
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is a path (relative ones count from the working directory). False when the program
  // could not be started; nothing is running then.
  bool start(const std::vector<std::string>& argv, Options options);
  bool start(const std::vector<std::string>& argv) { return start(argv, Options{}); }
  pid_t pid() const { return pid_; }
  // The write end of the child's standard input (Options::inputPipe), non-blocking; -1 once closed.
  int input() const { return input_; }
  // Closes it: the child reads the end of its input.
  void closeInput();

  enum class Read { Output, Quiet, Closed };
  // Waits up to timeout for output and appends what is waiting to out. Closed once every writer of
  // the pipe (the child and whatever it started) has gone.
  Read read(std::string& out, std::chrono::milliseconds timeout);
  // Whether the child has ended; reaps it. exitCode() is its exit status, 128 + N when signal N
  // ended it.
  bool exited();
  std::optional<int> exitCode() const { return exitCode_; }
  // Waits up to timeout for the child to end, draining its output meanwhile.
  bool waitForExit(std::chrono::milliseconds timeout);

private:
  void closePipe();

  pid_t pid_ = -1;
  int pipe_ = -1;
  int input_ = -1;
  std::optional<int> exitCode_;
};

}  // namespace download
