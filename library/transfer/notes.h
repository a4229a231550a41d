// The console lines of a copy or sync run about single entries: failures,
// entries passed over, and the actions a dry run would take.
#ifndef LUMO_LIBRARY_TRANSFER_NOTES_H_
#define LUMO_LIBRARY_TRANSFER_NOTES_H_

#include <functional>
#include <string>
#include <utility>

namespace lumo {

// One line about one entry. An error is a failed entry, a warning an entry
// passed over on purpose (a key that names no local path of its own), info
// what a dry run would do, debug what only debug output shows (an object
// whose bytes could not be checked). text is the line as it is to be shown.
struct Note {
  enum class Level { kInfo, kWarning, kError, kDebug } level = Level::kInfo;
  std::string text;
};

// Where the notes of a run go, as they happen, from any thread of the run.
// A run without a sink drops them. The engines go on after a note; the run
// ends with an error that counts the entries not moved.
class Notes {
 public:
  Notes() = default;
  explicit Notes(std::function<void(const Note&)> sink) : sink_(std::move(sink)) {}

  void Tell(Note note) const {
    if (sink_) sink_(note);
  }
  void Info(std::string text) const { Tell({Note::Level::kInfo, std::move(text)}); }
  void Warn(std::string text) const { Tell({Note::Level::kWarning, std::move(text)}); }
  void Fail(std::string text) const { Tell({Note::Level::kError, std::move(text)}); }
  void Debug(std::string text) const { Tell({Note::Level::kDebug, std::move(text)}); }

 private:
  std::function<void(const Note&)> sink_;
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_NOTES_H_
