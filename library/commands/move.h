// Moving entries: a copy by the engine of its direction, then the removal of
// each source the copy completed.
#ifndef LUMO_LIBRARY_COMMANDS_MOVE_H_
#define LUMO_LIBRARY_COMMANDS_MOVE_H_

#include "library/copy/copy_request.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace lumo {

struct Run;

// How a move is shown: the logger of its closing line, and whether it only
// says what it would move.
struct MoveOptions {
  log::Logger& logger;
  bool dry_run = false;
};

// Copies request as copy would (the engine of its direction, whose audit
// and console lines it keeps), and removes each source entry once its copy is
// complete and checked: objects in batches (ShownRemoval), files one by one,
// each with its "remove(...)" line in the audit trail and on the console. A
// source whose copy failed stays. The closing line is "move(SRC, DST): OK!",
// or the error; the error is the copy's first failure, or the count of
// sources not removed. With dry_run, each entry the selection keeps is named
// in a "(dry run) move(src, dst)" line and nothing is sent but listings.
Error MoveWith(const Run& run, const CopyRequest& request, const MoveOptions& options);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_MOVE_H_
