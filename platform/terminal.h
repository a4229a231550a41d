// Facts about the terminal a descriptor writes to: whether it is one, its
// width, and when that width changes (SIGWINCH).
#ifndef LUMO_PLATFORM_TERMINAL_H_
#define LUMO_PLATFORM_TERMINAL_H_

namespace lumo {

// True when fd is open on a terminal.
bool IsTerminal(int fd);

// The columns of the terminal fd is on; 0 when unknown (not a terminal, or
// a terminal that reports no size).
int TerminalColumns(int fd);

// From the first call on, a resize of the controlling terminal (SIGWINCH) is
// noted for TakeTerminalResize. The handler only sets a flag and is
// installed with SA_RESTART, so that system calls under way are resumed,
// not failed; a signal that already has a handler is left to its owner.
void WatchTerminalResize();

// True once for each resize noted since the last call.
bool TakeTerminalResize();

}  // namespace lumo

#endif  // LUMO_PLATFORM_TERMINAL_H_
