// Notes of the transfers for debug output.
#include "library/transfer/debug_notes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "library/errors.h"
#include "library/transfer/part_digests.h"
#include "library/transfer/transfer_pool.h"
#include "platform/interrupt.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/http.h"
#include "platform/s3/replies.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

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
