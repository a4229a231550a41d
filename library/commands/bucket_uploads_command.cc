// The bucket uploads action: the unfinished multipart uploads under a prefix
// listed, and with --abort aborted (their stored parts dropped).
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/location.h"
#include "platform/interrupt.h"
#include "platform/log/logger.h"
#include "platform/s3/client.h"
#include "platform/s3/records.h"
#include "platform/text.h"

namespace lumo::commands {

// Finds multipart uploads that were started but not completed, optionally keeps only those of a
// given age, and reports or aborts them. The duration parser turns the age flag into seconds
// before any request is sent. The action then walks the listing page by page, handling each upload
// as it is read, so a later failure does not undo earlier aborts. A refused abort is counted and
// the walk goes on; the count becomes the command's error at the end.
Result<int64_t> ParseDurationSeconds(std::string_view text) {
  const Error bad = Error::New(fmt::format(
      "invalid duration \"{}\": give whole numbers with units s, m, h or d, such as 90m or 1d12h",
      EscapeControls(text)));
  if (text.empty()) return bad;
  int64_t total = 0;
  // Each pass takes one number and its unit off the front and adds them to the total: "1d12h"
  // gives 86400, then 43200, so 129600 seconds. Units may come in any order and may repeat.
  while (!text.empty()) {
    int64_t n = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Checked before the multiplication, so n stays below about 1.1e13 and even a number of days
      // times 86400 fits in 64 bits.
      if (n > (int64_t{1} << 40)) return bad;
      n = n * 10 + (text[digits] - '0');
      ++digits;
    }
    // Refuses a part with no number ("m") and a number with no unit ("90"); it also keeps the
    // switch from reading past the end of the text.
    if (digits == 0 || digits == text.size()) return bad;
    int64_t unit = 0;
    switch (text[digits]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return bad;
    }
    total += n * unit;
    text.remove_prefix(digits + 1);
  }
  return total;
}

cli::Action BucketUploads(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<Location> named = BucketAndPrefixArg(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const std::string& bucket = named.value.bucket;
    const std::string& prefix = named.value.key;
    if (bucket.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    const bool abort = ctx.Bool("abort");
    const bool json = ctx.Bool("json");
    // Zero is a real value here ("0s"), so the absent flag needs a negative one.
    int64_t older_than = -1;  // seconds; -1: every upload
    if (ctx.IsSet("older-than")) {
      Result<int64_t> parsed = ParseDurationSeconds(ctx.String("older-than"));
      if (parsed.error) return RefuseUsage(ctx, logger, parsed.error);
      older_than = parsed.value;
    }
    // Read once, so every upload on every page is measured against the same moment.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    logger.Info(fmt::format("{} unfinished uploads of lumo://{}/{}", abort ? "Aborting" : "Listing",
                            bucket, EscapeControls(prefix)));

    s3::ListMultipartUploadsInput in{.Bucket = bucket};
    if (!prefix.empty()) in.Prefix = prefix;
    int64_t listed = 0, aborted = 0, refused = 0;
    for (;;) {
      s3::ListMultipartUploadsOutput page;
      if (Error err = client.ListMultipartUploads(in, &page)) {
        logger.Errorf("s3client.ListMultipartUploads(lumo://{}/{}): {}", bucket,
                      EscapeControls(prefix), err.message());
        return err;
      }
      for (const s3::MultipartUpload& upload : page.Uploads) {
        if (!upload.Key || !upload.UploadId) continue;
        // An upload without a start time counts as started now: its age is 0, and any --older-than
        // above zero leaves it alone rather than aborting it.
        const int64_t started = upload.Initiated ? upload.Initiated->unix_seconds : now;
        // An age equal to the limit passes: with 90m (5400 seconds) an upload 5400 seconds old is
        // taken and one 5399 seconds old is skipped.
        if (older_than >= 0 && now - started < older_than) continue;
        ++listed;
        if (!json) {
          logger.WriteRaw(fmt::format(
              "{}\t{}\t{}\n", EscapeControls(*upload.Key), EscapeControls(*upload.UploadId),
              upload.Initiated ? s3::FormatTime(*upload.Initiated) : std::string("-")));
        }
        if (!abort) {
          if (json) {
            if (Error err = WriteResult(logger, UploadRecord(upload, std::nullopt))) return err;
          }
          continue;
        }
        // Lives until the end of this pass of the loop, so it spans both the abort request and the
        // writing of its JSON record.
        FinishDespiteInterrupt finishing;
        s3::AbortMultipartUploadOutput out;
        Error refusal = client.AbortMultipartUpload(
            {.Bucket = bucket, .Key = *upload.Key, .UploadId = *upload.UploadId}, &out);
        if (refusal) {
          logger.Errorf("s3client.AbortMultipartUpload(lumo://{}/{}, {}): {}", bucket,
                        EscapeControls(*upload.Key), EscapeControls(*upload.UploadId),
                        refusal.message());
          ++refused;
        } else {
          ++aborted;
        }
        if (json) {
          // The record carries the outcome of the abort, so it can only be written after the
          // request. A failed write ends the command at once, leaving later uploads untouched.
          if (Error err = WriteResult(logger, UploadRecord(upload, !refusal))) return err;
        }
      }
      if (!page.IsTruncated.value_or(false)) break;
      // A marker that does not advance would list the same page forever.
      if (!page.NextKeyMarker ||
          (page.NextKeyMarker == in.KeyMarker && page.NextUploadIdMarker == in.UploadIdMarker)) {
        // Uploads of one key can fill more than one page, so an unchanged key marker alone is not
        // a stop; the upload id marker must be unchanged too.
        Error stuck = Error::New("the listing of uploads is truncated without a new marker");
        logger.Errorf("s3client.ListMultipartUploads(lumo://{}/{}): {}", bucket,
                      EscapeControls(prefix), stuck.message());
        return stuck;
      }
      // The two markers name one position together and must move together, or the next page would
      // start at the wrong upload of the key.
      in.KeyMarker = page.NextKeyMarker;
      in.UploadIdMarker = page.NextUploadIdMarker;
    }
    if (abort) {
      logger.Infof("{} of {} unfinished uploads aborted", aborted, listed);
    } else {
      logger.Infof("{} unfinished uploads", listed);
    }
    if (refused > 0) {
      return Error::New(
          fmt::format("{} {} not aborted", refused, refused == 1 ? "upload was" : "uploads were"));
    }
    return Error();
  };
}

}  // namespace lumo::commands
