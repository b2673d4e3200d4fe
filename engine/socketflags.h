#pragma once

namespace engine {

// Marks a descriptor close-on-exec: the program starts aria2c and ffmpeg while the engine runs,
// and a child that inherited an engine socket would keep a client's connection (or the listening
// port) open after the engine closed it.
void keepFromChildren(int fd);

}  // namespace engine
