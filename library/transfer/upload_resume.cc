// Uploads in parts taken up again by a later run.
#include "library/transfer/upload_resume.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include "library/location.h"
#include "library/object_headers.h"
#include "library/transfer/multipart_upload.h"
#include "library/transfer/notes.h"
#include "library/transfer/transfer_sizes.h"
#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/path.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace lumo {

namespace {

bool ParseField(std::string_view text, std::string_view name, int64_t* value) {
  if (text.substr(0, name.size()) != name) return false;
  text.remove_prefix(name.size());
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && at == text.data() + text.size() && *value >= 0;
}

// The records of one key share a name prefix, so the key's records are found
// without reading the others.
std::string KeyPrefix(const Location& at) {
  return s3::Sha256Hex(at.bucket + "\n" + at.key).substr(0, 32) + "-";
}

std::string RecordPath(const UploadResume& resume, const Location& at,
                       const std::string& upload_id) {
  return JoinPath(resume.records_dir,
                  KeyPrefix(at) + s3::Sha256Hex(upload_id).substr(0, 32) + ".upload");
}

Location LocationOf(const FileUpload& file) { return {file.bucket, file.key}; }

// A record file: the upload id on the first line, the record on the second,
// then for a copy one line "N ETAG" for each part UploadPartCopy stored
// (parts[N - 1]; empty for none).
struct KeptRecord {
  std::string path{}, upload_id{};
  std::optional<UploadRecord> record{};
  std::vector<std::string> parts{};
};

// The part lines of a record file; a line that is no such line (one cut
// short by a kill) names no part.
void ReadPartLines(std::string_view text, std::vector<std::string>* parts) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // not ended: cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t blank = line.find(' ');
    int number = 0;
    if (blank == std::string_view::npos) continue;
    const auto [at, ec] = std::from_chars(line.data(), line.data() + blank, number);
    if (ec != std::errc() || at != line.data() + blank || number < 1 || number > kMaxParts ||
        blank + 1 == line.size()) {
      continue;
    }
    if (parts->size() < static_cast<size_t>(number)) parts->resize(static_cast<size_t>(number));
    (*parts)[static_cast<size_t>(number - 1)] = std::string(line.substr(blank + 1));
  }
}

std::vector<KeptRecord> KeptRecordsOf(const UploadResume& resume, const Location& at) {
  std::vector<KeptRecord> kept;
  DIR* dir = opendir(resume.records_dir.c_str());
  if (dir == nullptr) return kept;
  const std::string prefix = KeyPrefix(at);
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    KeptRecord one{.path = JoinPath(resume.records_dir, std::string(name))};
    Result<std::string> text = ReadWholeFile(one.path);
    if (text.ok()) {
      const std::string_view body = text.value;
      const size_t line = body.find('\n');
      one.upload_id = std::string(body.substr(0, line));
      if (line != std::string_view::npos) {
        std::string_view rest = body.substr(line + 1);
        const size_t end = rest.find('\n');
        one.record = ParseUploadRecord(rest.substr(0, end));
        if (end != std::string_view::npos) ReadPartLines(rest.substr(end + 1), &one.parts);
      }
    }
    kept.push_back(std::move(one));
  }
  closedir(dir);
  return kept;
}

// The unfinished uploads of exactly file's key, every page.
Result<std::vector<std::string>> UploadsOfKey(s3::Api& client, const Location& file) {
  std::vector<std::string> ids;
  s3::ListMultipartUploadsInput in{.Bucket = file.bucket, .Prefix = file.key};
  for (int page = 0;; ++page) {
    s3::ListMultipartUploadsOutput out;
    if (Error err = client.ListMultipartUploads(in, &out)) return err;
    for (const s3::MultipartUpload& upload : out.Uploads) {
      if (upload.Key == file.key && upload.UploadId) ids.push_back(*upload.UploadId);
    }
    if (!out.IsTruncated.value_or(false)) break;
    if (!out.NextKeyMarker ||
        (out.NextKeyMarker == in.KeyMarker && out.NextUploadIdMarker == in.UploadIdMarker)) {
      return Error::New(fmt::format("{}/{}: the listing of unfinished uploads does not advance",
                                    file.bucket, file.key));
    }
    // Keys sort after the prefix: a page past the key ends the search.
    if (*out.NextKeyMarker > file.key) break;
    in.KeyMarker = out.NextKeyMarker;
    in.UploadIdMarker = out.NextUploadIdMarker;
  }
  return ids;
}

// The lower-case hex MD5 of the file's bytes [offset, offset + size).
Result<std::string> Md5OfRange(int fd, int64_t offset, int64_t size) {
  s3::Md5Stream md5;
  std::string buffer(static_cast<size_t>(std::min<int64_t>(size, int64_t{1} << 20)), '\0');
  for (int64_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, buffer.size()));
    const ssize_t n = pread(fd, buffer.data(), want, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", "", errno);
    if (n == 0) return Error::New("the file ended early");
    md5.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    done += n;
  }
  return md5.FinishHex();
}

// An ETag without its quotes, in lower case.
std::string BareEtag(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return AsciiLower(etag);
}

// Why the copy's stored parts cannot be taken up (empty: they can), with the
// ETag of each part that holds what its UploadPartCopy stored in stored.
//
// A part is trusted when its listed ETag is the one UploadPartCopy gave for
// it. That is sound because of what the record pins: each kept ETag came from
// an UploadPartCopy of the range [part * (N - 1), part * N) of the source on
// condition that the source had the record's ETag (x-amz-copy-source-if-match;
// parts copied without the condition are never kept), and the record only
// matches while the source still has that ETag and size, so the part holds the
// same bytes a copy made now would. The equal ETags show that the part listed
// is the one that copy stored, not one sent since under the same number.
Result<std::string> CheckCopiedParts(s3::Api& client, const Location& to, const KeptRecord& kept,
                                     const UploadRecord& record, std::vector<std::string>* stored) {
  s3::ListPartsInput in{.Bucket = to.bucket, .Key = to.key, .UploadId = kept.upload_id};
  const int parts = static_cast<int>(stored->size());
  for (;;) {
    s3::ListPartsOutput out;
    if (Error err = client.ListParts(in, &out)) return err;
    for (const s3::Part& part : out.Parts) {
      if (part.PartNumber < 1 || part.PartNumber > parts) {
        return fmt::format("part {} is past the source", part.PartNumber);
      }
      const int64_t offset = record.part_size * (part.PartNumber - 1);
      const int64_t size = std::max<int64_t>(0, std::min(record.part_size, record.size - offset));
      if (part.Size && *part.Size != size) {
        return fmt::format("part {} holds {} bytes, not {}", part.PartNumber, *part.Size, size);
      }
      const auto index = static_cast<size_t>(part.PartNumber - 1);
      const std::string listed = BareEtag(part.ETag.value_or(""));
      const bool same =
          index < kept.parts.size() && !listed.empty() && BareEtag(kept.parts[index]) == listed;
      // A part whose copy was not seen to end is copied again over it.
      (*stored)[index] = same ? *part.ETag : std::string();
    }
    if (!out.IsTruncated.value_or(false)) break;
    if (!out.NextPartNumberMarker || out.NextPartNumberMarker == in.PartNumberMarker) {
      return std::string("the listing of its parts does not advance");
    }
    in.PartNumberMarker = out.NextPartNumberMarker;
  }
  return std::string();
}

// Why the upload's stored parts cannot be taken up (empty: they can), with
// the ETag of each part that holds the file's bytes in stored.
Result<std::string> CheckStoredParts(s3::Api& client, const FileUpload& file,
                                     const std::string& upload_id, const UploadRecord& record,
                                     std::vector<std::string>* stored) {
  s3::ListPartsInput in{.Bucket = file.bucket, .Key = file.key, .UploadId = upload_id};
  const int parts = static_cast<int>(stored->size());
  for (;;) {
    s3::ListPartsOutput out;
    if (Error err = client.ListParts(in, &out)) return err;
    for (const s3::Part& part : out.Parts) {
      if (part.PartNumber > parts) return fmt::format("part {} is past the file", part.PartNumber);
      const int64_t offset = record.part_size * (part.PartNumber - 1);
      const int64_t size = std::min(record.part_size, file.size - offset);
      if (part.Size && *part.Size != size) {
        return fmt::format("part {} holds {} bytes, not {}", part.PartNumber, *part.Size, size);
      }
      std::string etag = AsciiLower(part.ETag.value_or(""));
      if (etag.size() == 34 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, 32);
      }
      if (etag.size() != 32 || etag.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return fmt::format("part {} has no MD5 for its ETag", part.PartNumber);
      }
      Result<std::string> local = Md5OfRange(file.fd, offset, size);
      if (local.error) return local.error;
      // A part of other bytes is sent again.
      (*stored)[static_cast<size_t>(part.PartNumber - 1)] =
          local.value == etag ? *part.ETag : std::string();
    }
    if (!out.IsTruncated.value_or(false)) break;
    if (!out.NextPartNumberMarker || out.NextPartNumberMarker == in.PartNumberMarker) {
      return std::string("the listing of its parts does not advance");
    }
    in.PartNumberMarker = out.NextPartNumberMarker;
  }
  return std::string();
}

void Abandon(s3::Api& client, const Location& file, const KeptRecord& kept) {
  FinishDespiteInterrupt finishing;
  s3::AbortMultipartUploadOutput aborted;
  const Error err = client.AbortMultipartUpload(
      {.Bucket = file.bucket, .Key = file.key, .UploadId = kept.upload_id}, &aborted);
  // An upload the service no longer knows needs no record either.
  if (!err || s3::IsNoSuchUpload(err)) unlink(kept.path.c_str());
}

}  // namespace

std::string FormatUploadRecord(const UploadRecord& record) {
  std::string text =
      record.source_etag.empty()
          ? fmt::format("size={};mtime={};part={}", record.size, record.mtime_ns, record.part_size)
          : fmt::format("size={};etag={};part={}", record.size, record.source_etag,
                        record.part_size);
  if (!record.headers.empty()) text += ";head=" + record.headers;
  return text;
}

std::string HeadersDigest(const s3::CreateMultipartUploadInput& create) {
  // Each field with its name and length, so that no two sets read the same.
  std::string all;
  const auto add = [&all](std::string_view name, const std::optional<std::string>& value) {
    if (!value) return;
    all += fmt::format("{}:{}:{}\n", name, value->size(), *value);
  };
  add("content-type", create.ContentType);
  add("cache-control", create.CacheControl);
  add("content-disposition", create.ContentDisposition);
  add("content-encoding", create.ContentEncoding);
  add("content-language", create.ContentLanguage);
  for (const auto& [name, value] : create.Metadata) {
    add("meta-" + name, value);
  }
  add("storage-class", create.StorageClass);
  add("tagging", create.Tagging);
  add("acl", create.ACL);
  add("sse", create.ServerSideEncryption);
  add("sse-kms-key-id", create.SSEKMSKeyId);
  return s3::Sha256Hex(all).substr(0, 16);
}

std::optional<UploadRecord> ParseUploadRecord(std::string_view text) {
  UploadRecord record;
  int64_t* fields[] = {&record.size, &record.mtime_ns, &record.part_size};
  constexpr std::string_view kNames[] = {"size=", "mtime=", "part="};
  for (size_t i = 0; i < 3; ++i) {
    const size_t semicolon = text.find(';');
    if (i < 2 && semicolon == std::string_view::npos) return std::nullopt;
    const size_t end = std::min(semicolon, text.size());
    const std::string_view field = text.substr(0, end);
    if (i == 1 && field.starts_with("etag=")) {
      // A copy's: the source's ETag, a digest in letters, digits and "-".
      record.source_etag = std::string(field.substr(5));
      if (record.source_etag.empty() ||
          record.source_etag.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
        return std::nullopt;
      }
    } else if (!ParseField(field, kNames[i], fields[i])) {
      return std::nullopt;
    }
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  if (record.part_size < 1) return std::nullopt;
  if (text.starts_with(";head=")) {
    record.headers = std::string(text.substr(6));
    if (record.headers.empty()) return std::nullopt;
  } else if (!text.empty()) {
    return std::nullopt;
  }
  return record;
}

bool RecordFits(const s3::Metadata& metadata, const UploadRecord& record) {
  size_t bytes = std::string_view(kUploadRecordName).size() + FormatUploadRecord(record).size();
  for (const auto& [name, value] : metadata) bytes += name.size() + value.size();
  return bytes <= kMaxMetadataBytes;
}

int ResumedUpload::StoredCount() const {
  return static_cast<int>(
      std::count_if(stored.begin(), stored.end(), [](const std::string& e) { return !e.empty(); }));
}

Result<std::optional<ResumedUpload>> TakeUpUpload(s3::Api& client, const UploadResume& resume,
                                                  const FileUpload& file,
                                                  const UploadRecord& record, int parts) {
  const Location at = LocationOf(file);
  std::vector<KeptRecord> kept = KeptRecordsOf(resume, at);
  if (kept.empty()) return std::optional<ResumedUpload>();
  Result<std::vector<std::string>> listed = UploadsOfKey(client, at);
  if (listed.error) return listed.error;
  std::optional<ResumedUpload> chosen;
  for (const KeptRecord& one : kept) {
    if (std::find(listed.value.begin(), listed.value.end(), one.upload_id) == listed.value.end()) {
      unlink(one.path.c_str());  // ended meanwhile (completed, aborted, expired)
      continue;
    }
    if (chosen || resume.fresh || one.record != record) {
      Abandon(client, at, one);
      continue;
    }
    ResumedUpload candidate{.upload_id = one.upload_id,
                            .stored = std::vector<std::string>(static_cast<size_t>(parts))};
    Result<std::string> why =
        CheckStoredParts(client, file, one.upload_id, record, &candidate.stored);
    if (why.error && !s3::IsNoSuchUpload(why.error)) return why.error;
    if (why.error || !why.value.empty()) {
      Abandon(client, at, one);
      continue;
    }
    chosen = std::move(candidate);
  }
  return chosen;
}

Result<std::optional<ResumedUpload>> TakeUpCopy(s3::Api& client, const UploadResume& resume,
                                                const Location& to, const UploadRecord& record,
                                                int parts) {
  std::vector<KeptRecord> kept = KeptRecordsOf(resume, to);
  if (kept.empty()) return std::optional<ResumedUpload>();
  Result<std::vector<std::string>> listed = UploadsOfKey(client, to);
  if (listed.error) return listed.error;
  std::optional<ResumedUpload> chosen;
  for (const KeptRecord& one : kept) {
    if (std::find(listed.value.begin(), listed.value.end(), one.upload_id) == listed.value.end()) {
      unlink(one.path.c_str());  // ended meanwhile (completed, aborted, expired)
      continue;
    }
    if (chosen || resume.fresh || one.record != record) {
      Abandon(client, to, one);
      continue;
    }
    ResumedUpload candidate{.upload_id = one.upload_id,
                            .stored = std::vector<std::string>(static_cast<size_t>(parts))};
    Result<std::string> why = CheckCopiedParts(client, to, one, record, &candidate.stored);
    if (why.error && !s3::IsNoSuchUpload(why.error)) return why.error;
    if (why.error || !why.value.empty()) {
      Abandon(client, to, one);
      continue;
    }
    chosen = std::move(candidate);
  }
  return chosen;
}

void KeepCopiedPart(const UploadResume& resume, const Location& to, const std::string& upload_id,
                    int number, const std::string& etag) {
  // One write of one line to the end: parts that end at the same time never
  // mix their lines, and a kill cuts at most the last one short.
  const UniqueFd fd(
      open(RecordPath(resume, to, upload_id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return;
  const std::string line = fmt::format("{} {}\n", number, etag);
  // A line not written costs a later run only the copy of that part.
  const ssize_t written = write(fd.get(), line.data(), line.size());
  (void)written;
}

bool KeepsUnfinishedUpload(const Error& err) {
  return err && s3::IsTransient(err) && DeferredInterruptSignal() == 0;
}

std::string KeptUploadText(const Location& to, const std::string& upload_id, int stored,
                           int parts) {
  return fmt::format(
      "kept the unfinished upload {} of {} ({} of {} parts stored) for the next run to go on "
      "with; lumocli bucket uploads --abort {} removes it",
      upload_id, LocationText(to), stored, parts, LocationText(to));
}

Error KeepUploadRecord(const UploadResume& resume, const FileUpload& file,
                       const std::string& upload_id, const UploadRecord& record) {
  return KeepUploadRecord(resume, LocationOf(file), upload_id, record);
}

void DropUploadRecord(const UploadResume& resume, const FileUpload& file,
                      const std::string& upload_id) {
  DropUploadRecord(resume, LocationOf(file), upload_id);
}

Error KeepUploadRecord(const UploadResume& resume, const Location& to, const std::string& upload_id,
                       const UploadRecord& record) {
  if (mkdir(resume.records_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::FromErrno("mkdir", resume.records_dir, errno);
  }
  Result<std::unique_ptr<AtomicFile>> out = AtomicFile::Create(RecordPath(resume, to, upload_id));
  if (out.error) return out.error;
  if (Error err = out.value->Write(upload_id + "\n" + FormatUploadRecord(record) + "\n")) {
    return err;
  }
  return out.value->Commit();
}

void DropUploadRecord(const UploadResume& resume, const Location& to,
                      const std::string& upload_id) {
  unlink(RecordPath(resume, to, upload_id).c_str());
}

}  // namespace lumo
