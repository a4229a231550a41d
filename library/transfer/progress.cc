// When progress is shown, and the plan of a one-object download.
#include "library/transfer/progress.h"

#include <charconv>
#include <string_view>

#include "platform/text.h"
#include "platform/transfer_meter.h"

namespace lumo {

bool ProgressWanted(bool stderr_is_terminal,
                    const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (!stderr_is_terminal || getenv(kNoProgressVariable).has_value()) return false;
  return getenv("TERM").value_or("") != "dumb";
}

namespace {

// Plans the download from the Content-Length of the first reply it receives
// (a body fetched again is the same object), then passes everything on to
// the caller's sink.
class PlanningSink : public s3::BodySink {
 public:
  PlanningSink(s3::BodySink* inner, EntryProgress& progress) : inner_(inner), progress_(progress) {}
  Error Begin(const s3::HttpHeaders& headers) override {
    if (planned_) return inner_->Begin(headers);
    planned_ = true;
    std::optional<int64_t> size;
    for (const auto& [name, value] : headers) {
      if (!EqualsIgnoreAsciiCase(name, "Content-Length")) continue;
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) size = n;
    }
    // Without a length the bytes are counted without a total.
    progress_.Planned(1, size.value_or(0));
    if (size) progress_.PlanEnded();
    return inner_->Begin(headers);
  }
  Error Write(std::string_view chunk) override { return inner_->Write(chunk); }
  Error Restart() override { return inner_->Restart(); }

 private:
  s3::BodySink* inner_;
  EntryProgress& progress_;
  bool planned_ = false;
};

}  // namespace

void MeterProgress::Planned(int64_t entries, int64_t bytes) { PlanTransfers(entries, bytes); }
void MeterProgress::PlanEnded() { EndTransferPlan(); }
void MeterProgress::Finished(int64_t entries) { CountFinishedTransfers(entries); }

Error PlanFromFirstReply::GetObject(const s3::GetObjectInput& in, s3::BodySink* sink,
                                    s3::GetObjectOutput* out) {
  if (planned_.exchange(true)) return client_.GetObject(in, sink, out);
  PlanningSink planning(sink, progress_);
  return client_.GetObject(in, &planning, out);
}

}  // namespace lumo
