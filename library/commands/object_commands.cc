// The object command actions: put, get, info, remove and presign of one object.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "library/commands/command_support.h"
#include "library/commands/commands.h"
#include "library/commands/json_output.h"
#include "library/commands/object_header_flags.h"
#include "library/config/client_config.h"
#include "library/errors.h"
#include "library/location.h"
#include "library/transfer/download_sink.h"
#include "library/transfer/kept_download.h"
#include "library/transfer/multipart_upload.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/progress.h"
#include "library/transfer/ranged_download.h"
#include "library/transfer/stream_upload.h"
#include "library/transfer/transfer_pool.h"
#include "library/transfer/upload_resume.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/progress/progress_display.h"
#include "platform/s3/client.h"
#include "platform/s3/http.h"
#include "platform/s3/records.h"
#include "platform/s3/signer.h"
#include "platform/std_streams.h"
#include "platform/text.h"
#include "platform/transfer_meter.h"
#include "platform/unique_fd.h"

namespace lumo::commands {

namespace {

// Whether a "/"-separated segment of key is "." or "..".
bool HasDotSegment(std::string_view key) {
  for (size_t begin = 0;;) {
    const size_t end = key.find('/', begin);
    const std::string_view segment =
        key.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    begin = end + 1;
  }
}

// The target named by the first positional argument; an empty bucket becomes
// the default bucket (which may be empty too).

// Writes each body chunk straight to standard output with write(2); the
// chunks are the transport's fixed-size buffers, so nothing accumulates.
class StdoutSink : public s3::BodySink {
 public:
  Error Write(std::string_view chunk) override {
    error_ = WriteStdout(chunk);
    return error_;
  }
  // The write failure that stopped the transfer, if any.
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// Logs the failure of a GetObject and returns its error. A failure after a
// 2xx reply began, or one of our own writes, is a failed copy of the body;
// anything else is a failed request.
Error ReportGetFailure(log::Logger& logger, const s3::GetObjectInput& in, const FileReply& got,
                       const Error& err, std::string_view label) {
  const int status = got.out.meta.status_code;
  if (!got.write_error.ok() || (status >= 200 && status < 300)) {
    logger.Errorf("io.Copy({}, lumo://{}/{}): {}", label, in.Bucket, in.Key, err.message());
  } else {
    logger.Errorf("s3client.GetObject({}): {}", s3::GoString(in), err.message());
  }
  return err;
}

// The Range header of a "range" flag "a,b": "bytes=a-b" for two non-negative
// decimal integers with a <= b; nullopt with an error for anything else.
Result<std::optional<std::string>> RangeHeader(std::string_view flag) {
  auto number = [](std::string_view text, uint64_t* out) {
    if (text.empty() || text.size() > 19) return false;
    *out = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      *out = *out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  if (flag.empty()) return std::nullopt;
  const size_t comma = flag.find(',');
  uint64_t first = 0, last = 0;
  if (comma == std::string_view::npos || !number(flag.substr(0, comma), &first) ||
      !number(flag.substr(comma + 1), &last) || first > last) {
    return Error::New("invalid range \"" + std::string(flag) +
                      "\": want two non-negative integers a,b with a <= b (bytes a to b)");
  }
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

cli::Action ObjectPut(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                      const TransferSizes& sizes) {
  return [&client, &logger, &config, sizes](cli::Context& ctx) -> Error {
    Result<Location> named = ObjectArgOrDefaultBucket(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    Location& target = named.value;
    if (target.bucket.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    const std::string source = ctx.String("input");
    if (std::string key = ctx.String("key"); !key.empty()) {
      target.key = std::move(key);
    }
    // "-" is standard input, which gives no name; "./-" is a file named "-".
    const bool from_stdin = source == kStdinInput;
    if (target.key.empty() && !source.empty() && !from_stdin) {
      target.key = BasePath(source);
    }
    if (target.key.empty()) {
      return RefuseUsage(ctx, logger, ErrObjectKeyEmpty);
    }
    if (Error err = LimitBandwidthFromFlag(ctx, logger, client, "")) return err;
    // A standard input that was closed reads as the null device now; without
    // this it would upload an empty object.
    if (from_stdin && StdStreamWasClosed(STDIN_FILENO)) {
      Error err = Error::New(
          "standard input is closed: --input - uploads what a pipe or a redirection gives, "
          "as in: tar c dir | lumocli object put --input - lumo://bucket/dir.tar");
      logger.Warn(err.message());
      return err;
    }
    if (from_stdin && isatty(STDIN_FILENO) == 1) {
      Error err = Error::New(
          "standard input is a terminal: --input - uploads what a pipe or a redirection gives, "
          "as in: tar c dir | lumocli object put --input - lumo://bucket/dir.tar");
      logger.Warn(err.message());
      return err;
    }
    // Refused before any request, as a malformed range is.
    const Result<ObjectHeaders> headers =
        ObjectHeadersFromFlags(ctx, /*copies_on_service=*/false, client.EndpointUrl());
    if (headers.error) {
      logger.Warn(headers.error.message());
      return headers.error;
    }
    const std::string& bucket = target.bucket;
    const std::string& key = target.key;
    logger.Infof("Uploading object lumo://{}/{}", bucket, key);

    if (!ctx.Bool("force")) {
      const std::optional<CustomerKey>& customer_key = headers.value.customer_key;
      Result<bool> exists =
          ObjectExists(client, bucket, key, customer_key ? &*customer_key : nullptr);
      if (exists.error) {
        logger.Errorf("s3client.HeadObject(lumo://{}/{}): {}", bucket, key, exists.error.message());
        return exists.error;
      }
      if (exists.value) {
        logger.Warn(ErrDuplicatedObject.message());
        return ErrDuplicatedObject;
      }
    }

    const std::string content_type = ContentTypeOf(key, ctx.String("mime"));
    if (from_stdin) {
      Result<s3::PutObjectOutput> put = PutStream(client, sizes,
                                                  {.bucket = bucket,
                                                   .key = key,
                                                   .content_type = content_type,
                                                   .fd = STDIN_FILENO,
                                                   .name = "standard input",
                                                   .headers = &headers.value});
      if (put.error) {
        logger.Errorf("s3client.PubObject(lumo://{}/{}, os.Stdin): {}", bucket, key,
                      put.error.message());
        return put.error;
      }
      logger.Info("OK\n" + s3::ToString(put.value));
      return Error();
    }

    // The file is streamed from its descriptor; the content flag is held in
    // memory as given.
    std::string label = "os.Stdin";
    int fd = -1;
    if (!source.empty()) {
      // O_NONBLOCK: a named pipe must not hang the run; the client refuses it.
      fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        Error err = Error::FromErrno("open", source, errno);
        logger.Errorf("os.Open({}): {}", source, err.message());
        return err;
      }
      label = source;
    }
    UniqueFd closer(fd);
    struct stat st;
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ProgressDisplay progress(logger, client.Meter());
    if (TransferMeter* meter = client.Meter(); meter != nullptr && (regular || fd < 0)) {
      meter->Plan(1, regular ? st.st_size : static_cast<int64_t>(ctx.String("content").size()));
      meter->EndPlan();
    }
    if (regular) {
      Budget budget(kDefaultJobs, sizes, client.Meter());
      const Notes notes = ConsoleNotes(logger, config.Debug);
      const UploadResume resume{
          .records_dir = UploadRecordsDir(config), .fresh = ctx.Bool("no-resume"), .notes = &notes};
      Result<s3::PutObjectOutput> put = PutFile(client, budget,
                                                {.bucket = bucket,
                                                 .key = key,
                                                 .content_type = content_type,
                                                 .fd = fd,
                                                 .resume = &resume,
                                                 .headers = &headers.value},
                                                source);
      progress.Stop();
      if (put.error) {
        logger.Errorf("s3client.PubObject(lumo://{}/{}, {}): {}", bucket, key, label,
                      put.error.message());
        return put.error;
      }
      logger.Info("OK\n" + s3::ToString(put.value));
      return Error();
    }
    std::optional<s3::FileBody> file_body;
    std::optional<s3::StringBody> content_body;
    s3::PutObjectInput in;
    if (fd >= 0) {
      in.Body = &file_body.emplace(fd);
    } else {
      in.Body = &content_body.emplace(ctx.String("content"));
    }
    in.Bucket = bucket;
    in.Key = key;
    in.ContentType = content_type;
    SetObjectHeaders(headers.value, &in);
    s3::PutObjectOutput out;
    Error err = client.PutObject(in, &out);
    progress.Stop();
    if (err) {
      logger.Errorf("s3client.PubObject(lumo://{}/{}, {}): {}", bucket, key, label, err.message());
      return err;
    }
    logger.Info("OK\n" + s3::ToString(out));
    return Error();
  };
}

cli::Action ObjectGet(s3::Api& client, log::Logger& logger, const ClientConfig& config,
                      const TransferSizes& sizes) {
  return [&client, &logger, &config, sizes](cli::Context& ctx) -> Error {
    const Result<Location> named = ObjectArgOrDefaultBucket(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const Location& target = named.value;
    if (target.bucket.empty() || target.key.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    // A malformed range is refused before any request.
    Result<std::optional<std::string>> range = RangeHeader(ctx.String("range"));
    if (range.error) {
      logger.Warn(range.error.message());
      return range.error;
    }
    // What --resume keeps is the bytes of the whole object beside a file: a
    // range is not the object, and bytes written to standard output cannot
    // be taken back or kept. Refused rather than silently not resumed.
    if (ctx.Bool("resume") && (range.value || ctx.String("output").empty())) {
      return RefuseUsage(
          ctx, logger,
          Error::New(range.value ? "--resume cannot go with --range: it keeps the bytes of a whole "
                                   "object beside the file of --output"
                                 : "--resume needs --output FILE: bytes written to standard output "
                                   "cannot be kept for a later run"));
    }
    if (Error err = LimitBandwidthFromFlag(ctx, logger, client, "")) return err;
    const Result<std::optional<CustomerKey>> customer_key =
        CustomerKeyFromFlag(ctx, client.EndpointUrl());
    if (customer_key.error) {
      logger.Warn(customer_key.error.message());
      return customer_key.error;
    }
    logger.Infof("Downloading object lumo://{}/{}", target.bucket, target.key);

    const std::string output = ctx.String("output");
    if (!ctx.Bool("force") && !output.empty() && LocalPathExists(output)) {
      logger.Warn(ErrDuplicatedObject.message());
      return ErrDuplicatedObject;
    }

    s3::GetObjectInput in{.Bucket = target.bucket, .Key = target.key, .Range = range.value};
    SetCustomerKey(customer_key.value, &in);
    s3::GetObjectOutput out;

    // Standard output was closed (it is the null device now): the object's
    // bytes would go nowhere.
    if (output.empty() && StdStreamWasClosed(STDOUT_FILENO)) {
      Error err = Error::New(
          "standard output is closed: the object has nowhere to go; name a file with --output");
      logger.Errorf("io.Copy(os.Stdout, lumo://{}/{}): {}", in.Bucket, in.Key, err.message());
      return err;
    }
    if (output.empty()) {
      StdoutSink sink;
      if (Error err = client.GetObject(in, &sink, &out)) {
        return ReportGetFailure(logger, in, {out, sink.error()}, err, "os.Stdout");
      }
      return Error();
    }

    // The body goes to a temporary file beside the target, which replaces the
    // target only once the whole body has arrived: a failed download leaves
    // an existing file as it was and creates none. So with "force" an
    // existing file keeps its old content until the new one is complete.
    Error special = RefuseSpecialTarget(output);
    if (!special) CleanStaleTemporaryFiles(output);
    Result<std::unique_ptr<AtomicFile>> opened =
        special ? Result<std::unique_ptr<AtomicFile>>(special) : AtomicFile::Create(output);
    if (!opened.ok()) {
      logger.Errorf("os.OpenFile({}, os.O_CREATE|os.O_WRONLY|os.O_TRUNC, 0666): {}", output,
                    opened.error.message());
      return opened.error;
    }
    AtomicFile& file = *opened.value;
    ProgressDisplay progress(logger, client.Meter());
    MeterProgress meter(client.Meter());
    PlanFromFirstReply planning(client, meter);
    // With --resume a failed download keeps what it flushed for the next; a
    // whole one drops it once the file is in place.
    std::optional<KeptRanges> kept;
    if (!in.Range) {
      // A large object arrives in ranges at the same time.
      Budget budget(kDefaultJobs, sizes, client.Meter());
      if (ctx.Bool("resume")) {
        kept.emplace(KeptPathsOf(output));
        if (Result<bool> linked = file.KeepAlsoAt(kept->paths().bytes); linked.error) {
          ConsoleNotes(logger, config.Debug).Debug(linked.error.message());
          kept.reset();
        }
      }
      const Notes notes = ConsoleNotes(logger, config.Debug);
      FileReply reply{.kept = kept ? &*kept : nullptr, .notes = &notes};
      Error err = GetObjectToFile(planning, budget, in, file, &reply);
      if (!reply.unchecked.empty()) ConsoleNotes(logger, config.Debug).Debug(reply.unchecked);
      progress.Stop();
      if (err) {
        if (kept && kept->Empty()) kept->Drop();
        return ReportGetFailure(logger, in, reply, err, output);
      }
      // The time of the file the object came from, where it was stored with it.
      if (const std::optional<int64_t> ns = MtimeOfMetadata(reply.out.Metadata)) {
        file.SetModifiedTimeNs(*ns);
      }
    } else {
      DownloadSink sink(file);
      Error err = planning.GetObject(in, &sink, &out);
      progress.Stop();
      if (err) {
        return ReportGetFailure(logger, in, {out, sink.error()}, err, output);
      }
    }
    if (Error err = file.Commit()) {
      logger.Errorf("io.Copy({}, lumo://{}/{}): {}", output, in.Bucket, in.Key, err.message());
      return err;
    }
    if (kept) kept->Drop();
    return Error();
  };
}

namespace {

// How a single-object action speaks: `prefix` starts the info line
// ("Exploring object lumo://"), `operation` names the request in the failure
// line, and `json` tells that the command declares --json.
struct SingleObjectTexts {
  const char* prefix;
  const char* operation;
  bool json;
};

// The action of info and remove: one request on a named object, its reply
// shown on success. `send` makes the request and renders its reply: as a
// --json record on standard output when the command declares the flag and
// it is given.
template <typename Send>
cli::Action SingleObjectAction(log::Logger& logger, const ClientConfig& config,
                               SingleObjectTexts texts, Send send) {
  return [&logger, &config, texts, send](cli::Context& ctx) -> Error {
    const char* prefix = texts.prefix;
    const char* operation = texts.operation;
    const bool as_json = texts.json && ctx.Bool("json");
    const Result<Location> named = ObjectArgOrDefaultBucket(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const Location& target = named.value;
    if (target.bucket.empty() || target.key.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    logger.Info(prefix + target.bucket + "/" + target.key);
    std::string reply;
    if (Error err = send(target, as_json, &reply)) {
      logger.Errorf("s3client.{}(lumo://{}/{}): {}", operation, target.bucket, target.key,
                    err.message());
      return err;
    }
    if (as_json) {
      logger.Info("OK");
      return WriteResult(logger, reply);
    }
    logger.Info("OK\n" + reply);
    return Error();
  };
}

}  // namespace

cli::Action ObjectInfo(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<std::optional<CustomerKey>> customer_key =
        CustomerKeyFromFlag(ctx, client.EndpointUrl());
    if (customer_key.error) {
      logger.Warn(customer_key.error.message());
      return customer_key.error;
    }
    const bool tags = ctx.Bool("tags");
    // With --tags, the object's tags follow its headers as a record of their own.
    return SingleObjectAction(
        logger, config, {"Exploring object lumo://", "HeadObject", true},
        [&](const Location& target, bool json, std::string* reply) {
          s3::HeadObjectInput in{.Bucket = target.bucket, .Key = target.key};
          SetCustomerKey(customer_key.value, &in);
          s3::HeadObjectOutput out;
          Error err = client.HeadObject(in, &out);
          if (err) {
            *reply = json ? ObjectInfoRecord(target, out) : s3::ToString(out);
            return err;
          }
          s3::GetObjectTaggingOutput tagging;
          if (tags) {
            err = client.GetObjectTagging({.Bucket = target.bucket, .Key = target.key}, &tagging);
            if (err) {
              return err.WithMessage(fmt::format("GetObjectTagging: {}", err.message()));
            }
          }
          if (json) {
            *reply = ObjectInfoRecord(target, out, tags ? &tagging : nullptr);
            return Error();
          }
          *reply = s3::ToString(out);
          if (!tags) return Error();
          *reply += "\n" + s3::ToString(tagging);
          return Error();
        })(ctx);
  };
}

cli::Action ObjectPresign(s3::Api& client, log::Logger& logger, const ClientConfig& config) {
  return [&client, &logger, &config](cli::Context& ctx) -> Error {
    const Result<Location> named = ObjectArgOrDefaultBucket(ctx, config);
    if (!named.ok()) return RefuseLocation(logger, named.error);
    const Location& target = named.value;
    if (target.bucket.empty() || target.key.empty()) {
      return RefuseUsage(ctx, logger, ErrEmptyBucketName);
    }
    const int64_t expires = ctx.Int("expires");
    if (expires < 1 || expires > s3::kMaxPresignExpiresS) {
      return RefuseUsage(
          ctx, logger,
          Error::New(fmt::format("invalid --expires {}: a presigned URL lasts 1 to {} seconds "
                                 "(seven days)",
                                 expires, s3::kMaxPresignExpiresS)));
    }
    logger.Infof("Presigning object lumo://{}/{} for {} seconds", target.bucket,
                 EscapeControls(target.key), expires);
    if (HasDotSegment(target.key)) {
      logger.Warn(
          "the key holds a \".\" or \"..\" path segment, which browsers and curl (without "
          "--path-as-is) take out of a URL before they fetch it: they would ask for another "
          "key and be refused");
    }
    Result<std::string> url = client.PresignGetObject(target.bucket, target.key, expires,
                                                      std::chrono::system_clock::now());
    if (url.error) {
      logger.Errorf("s3client.PresignGetObject(lumo://{}/{}): {}", target.bucket,
                    EscapeControls(target.key), url.error.message());
      return url.error;
    }
    if (Error err = WriteStdout(url.value + "\n")) {
      logger.Error(err.message());
      return err;
    }
    return Error();
  };
}

}  // namespace lumo::commands
