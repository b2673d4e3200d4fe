// A program that starts children the way Fetchora does and is then ended by its test: each child is
// started from a thread of its own that ends at once, as the engine's handler threads do.
//
//   childguard_helper DIR   prints "child PID" for each child, then "ready"; returns from main once
//                           the file DIR/return exists (or when a signal ends it)

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/childprocess.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  struct Started {
    std::vector<std::string> argv;
    int endSignal;
  };
  const std::vector<Started> children = {
      // Closes its work on the interrupt, as ffmpeg does.
      {{"/bin/sh", "-c", "trap 'echo interrupted > " + dir + "/interrupted; exit 0' INT; while :; do sleep 0.1; done"},
       SIGINT},
      {{"/bin/sleep", "300"}, SIGTERM},
      // Deaf to its signal: only SIGKILL ends it.
      {{"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"}, SIGTERM},
      // Says so on its output before it closes its work, as ffmpeg does ("Exiting normally").
      {{"/bin/sh", "-c", "trap 'echo closing; echo closed > " + dir + "/closed; exit 0' TERM; while :; do sleep 0.1; done"},
       SIGTERM},
  };
  std::vector<std::unique_ptr<download::ChildProcess>> running;
  for (const Started& child : children) {
    auto process = std::make_unique<download::ChildProcess>();
    std::thread([&] {
      download::ChildProcess::Options options;
      options.endSignal = child.endSignal;
      process->start(child.argv, options);
    }).join();
    std::cout << "child " << process->pid() << std::endl;
    running.push_back(std::move(process));
  }
  std::cout << "ready" << std::endl;
  while (!std::filesystem::exists(dir + "/return")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
