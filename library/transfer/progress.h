// When lumocli shows the progress of long transfers, and the plan of a
// download whose size only its reply tells.
#ifndef LUMO_LIBRARY_TRANSFER_PROGRESS_H_
#define LUMO_LIBRARY_TRANSFER_PROGRESS_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/s3/forwarding_api.h"

namespace lumo {

// The variable that turns the progress line off, whatever its value.
inline constexpr char kNoProgressVariable[] = "LUMOCLI_NO_PROGRESS";

// True when the progress of long transfers is shown on standard error: it
// is a terminal, TERM is not "dumb" (unset is fine) and LUMOCLI_NO_PROGRESS
// is unset (set to anything, even empty, turns it off).
bool ProgressWanted(bool stderr_is_terminal,
                    const std::function<std::optional<std::string>(const char*)>& getenv);

// An s3::Api that sends every call through client (borrowed; must outlive
// it). The first GetObject, when its reply brings a body, plans one object of
// the reply's Content-Length on the active transfer meter and ends the plan:
// for the download of one object, whose size only its reply tells. Other
// connections made from it (ranges of a large object) are client's own.
class PlanFromFirstReply : public s3::ForwardingApi {
 public:
  explicit PlanFromFirstReply(s3::Api& client) : client_(client) {}
  Error GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                  s3::GetObjectOutput* out) override;
  std::unique_ptr<s3::Api> NewConnection() override { return client_.NewConnection(); }

 protected:
  Error Forward(const Send& send) override { return send(client_); }

 private:
  s3::Api& client_;
  std::atomic<bool> planned_{false};
};

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_PROGRESS_H_
