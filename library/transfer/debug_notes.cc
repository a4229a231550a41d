// Notes of the transfers for debug output.
#include "library/transfer/debug_notes.h"

#include <utility>

namespace lumo {
namespace {

// Set once at start-up by SetDebugNotes; empty when debug output is off.
std::function<void(std::string_view)> debug_notes;

}  // namespace

void SetDebugNotes(std::function<void(std::string_view)> note) { debug_notes = std::move(note); }

void DebugNote(const std::string& text) {
  if (debug_notes) debug_notes(text);
}

}  // namespace lumo
