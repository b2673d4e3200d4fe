#pragma once

namespace util {

// Turns a freshly forked child into a guard that outlives the program's terminal: an empty signal
// mask, the terminal's signals ignored, a process group of its own, standard input and outputs on
// /dev/null, and no descriptor of the program left open but kept, which it finds as descriptor 3.
// Returns 3.
int becomeGuardProcess(int kept);

}  // namespace util
