#pragma once

#include <sys/types.h>

namespace download {

// Children end with the program, however it ends (a crash or kill -9 included): a small guard
// process, forked at the first child, holds a handle of each child it is told about and, once this
// program has gone, sends each one still running its signal, then SIGKILL to any that is still
// there after a few seconds.
//
// Why a guard and not PR_SET_PDEATHSIG: the parent-death signal fires when the *thread* that
// started the child ends, not the process, and children here are started from short-lived threads
// (the engine's handler threads, the replay queue's helpers); and the signal would have to be set
// between fork and exec, which posix_spawn cannot do. The guard sees the program's end as the end
// of a socket that only the program holds, and it reaches each child through a pidfd opened while
// the child was still ours and unreaped, so a process id used again by an unrelated process is
// never signalled.
//
// child must be a child of this process that has not been reaped. output, when not -1, is the
// read end of the pipe the child writes its output to: the guard holds it too and, once the
// program has gone, reads it off until the child has ended, so that what the child prints while it
// closes its files (ffmpeg does) does not end it by SIGPIPE before they are closed. Safe from any
// thread. When no guard can be started the child is simply not guarded.
void endWithProgram(pid_t child, int signal, int output = -1);

}  // namespace download
