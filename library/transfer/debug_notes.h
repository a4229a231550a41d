// Notes of the transfers for debug output.
#ifndef LUMO_LIBRARY_TRANSFER_DEBUG_NOTES_H_
#define LUMO_LIBRARY_TRANSFER_DEBUG_NOTES_H_

#include <functional>
#include <string>
#include <string_view>

namespace lumo {

// Where the notes of debug output go (each a line without its line feed):
// set once at start-up when debug output is on; none by default.
void SetDebugNotes(std::function<void(std::string_view)> note);

// Passes a note to the function SetDebugNotes set; nothing when none.
void DebugNote(const std::string& text);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_DEBUG_NOTES_H_
