// What a command lends every engine and step of one copy or sync run.
#ifndef LUMO_LIBRARY_TRANSFER_RUN_H_
#define LUMO_LIBRARY_TRANSFER_RUN_H_

namespace lumo {

namespace s3 {
class Api;
}
namespace log {
class Logger;
}
class Budget;
class EntryProgress;
class Notes;

// The companions of a run, borrowed from the command that made them; each
// must outlive the run. Engines pass it down whole, with the client of the
// pool a step runs on (On): the budget bounds the transfers and threads in
// flight, every entry's outcome goes to audit, its console lines to notes,
// and its plan and end to progress.
struct Run {
  s3::Api& client;
  Budget& budget;
  log::Logger& audit;
  const Notes& notes;
  EntryProgress& progress;

  // The same run with its requests sent on client (a pool's).
  Run On(s3::Api& other) const { return Run{other, budget, audit, notes, progress}; }
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_RUN_H_
