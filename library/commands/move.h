// Moving entries: a copy by the engine of its direction, then the removal of
// each source the copy completed.
#ifndef LUMO_LIBRARY_COMMANDS_MOVE_H_
#define LUMO_LIBRARY_COMMANDS_MOVE_H_

#include <cstdint>

#include "library/copy/copy_request.h"
#include "platform/error.h"
#include "platform/log/logger.h"

namespace lumo {

struct Run;

// The sources a move removed once their copies were complete and checked
// (with a dry run: the entries it would move), and those it copied but could
// not remove.
struct MoveCounts {
  int64_t moved = 0;
  int64_t not_removed = 0;
};

// How a move is shown: the logger of its closing line, whether it only says
// what it would move, and where its counts go (borrowed; nullptr: nowhere).
struct MoveOptions {
  log::Logger& logger;
  bool dry_run = false;
  MoveCounts* counts = nullptr;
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
