// When lumocli shows the progress of long transfers, and the plan of a
// download whose size only its reply tells.
#ifndef LUMO_LIBRARY_TRANSFER_PROGRESS_H_
#define LUMO_LIBRARY_TRANSFER_PROGRESS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/s3/forwarding_api.h"
#include "platform/transfer_meter.h"

namespace lumo {

// The variable that turns the progress line off, whatever its value.
inline constexpr char kNoProgressVariable[] = "LUMOCLI_NO_PROGRESS";

// True when the progress of long transfers is shown on standard error: it
// is a terminal, TERM is not "dumb" (unset is fine) and LUMOCLI_NO_PROGRESS
// is unset (set to anything, even empty, turns it off).
bool ProgressWanted(bool stderr_is_terminal,
                    const std::function<std::optional<std::string>(const char*)>& getenv);

// What a copy or sync tells of its entries as it finds and ends them: the
// engines report here, once per entry, and the progress line listens. The
// audit log is written apart and counts nothing. Called from any thread of a
// run.
class EntryProgress {
 public:
  virtual ~EntryProgress() = default;
  // entries more to move, of bytes bytes in all (negative bytes take back
  // part of an earlier plan).
  virtual void Planned(int64_t entries, int64_t bytes) = 0;
  // Everything to move is planned.
  virtual void PlanEnded() = 0;
  // entries ended, moved or failed.
  virtual void Finished(int64_t entries) = 0;
};
// The progress of a run's transfer meter (borrowed), which the progress line
// shows; nothing without one. Each run makes its own.
class MeterProgress : public EntryProgress {
 public:
  explicit MeterProgress(TransferMeter* meter) : meter_(meter) {}
  void Planned(int64_t entries, int64_t bytes) override;
  void PlanEnded() override;
  void Finished(int64_t entries) override;

 private:
  TransferMeter* meter_;
};

// An s3::Api that sends every call through client (borrowed; must outlive
// it), as is progress. The first GetObject, when its reply brings a body, plans one object of
// the reply's Content-Length on progress and ends the plan:
// for the download of one object, whose size only its reply tells. Other
// connections made from it (ranges of a large object) are client's own.
class PlanFromFirstReply : public s3::ForwardingApi {
 public:
  PlanFromFirstReply(s3::Api& client, EntryProgress& progress)
      : client_(client), progress_(progress) {}
  Error GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                  s3::GetObjectOutput* out) override;
  std::unique_ptr<s3::Api> NewConnection() override { return client_.NewConnection(); }

 protected:
  Error Forward(const Send& send) override { return send(client_); }

 private:
  s3::Api& client_;
  EntryProgress& progress_;
  std::atomic<bool> planned_{false};
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_PROGRESS_H_
