// Uploads in parts taken up again by a later run: the record an upload is
// created with, where this machine keeps a copy of it, and the parts of an
// unfinished upload that still hold the file's bytes (or, for a copy on the
// service, the source's).
#ifndef LUMO_LIBRARY_TRANSFER_UPLOAD_RESUME_H_
#define LUMO_LIBRARY_TRANSFER_UPLOAD_RESUME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/location.h"
#include "platform/error.h"
#include "platform/s3/client.h"

namespace lumo {

class Notes;
struct FileUpload;

// What an upload in parts is made of: the file's size and modification time
// (nanoseconds since the epoch) when the upload was created, and the size of
// its parts; for a copy on the service, the source's size and ETag instead of
// a time. Sent as the upload's metadata kUploadRecordName; since S3 lists
// no metadata of an unfinished upload, the run that creates it also keeps it
// in a file of its own (UploadResume::records_dir).
struct UploadRecord {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t part_size = 0;
  // The source's ETag without its quotes, in the record of a copy on the
  // service (whose mtime_ns is then 0); empty in a file's.
  std::string source_etag{};
  // A digest of what the object is to carry (content type, headers, metadata,
  // storage class, tags, ACL, encryption; see HeadersDigest): an upload made
  // with other flags is not taken up, or the object would carry the earlier
  // run's. Empty in a record that has none, which then matches none.
  std::string headers{};
  bool operator==(const UploadRecord&) const = default;
};
// The first 16 hex digits of the SHA-256 of what create asks the object to
// carry, its headers and metadata in order.
std::string HeadersDigest(const s3::CreateMultipartUploadInput& create);
// The metadata name (after x-amz-meta-) of the record.
inline constexpr char kUploadRecordName[] = "lumo-upload";
// "size=S;mtime=M;part=P;head=H", or "size=S;etag=E;part=P;head=H" for a
// copy on the service.
std::string FormatUploadRecord(const UploadRecord& record);
// The record of that text; nullopt when it is anything else.
std::optional<UploadRecord> ParseUploadRecord(std::string_view text);
// Whether the record still fits beside metadata (names and values) in the
// kMaxMetadataBytes an object may carry: it is stored with the object.
bool RecordFits(const s3::Metadata& metadata, const UploadRecord& record);

// How the uploads in parts of a run treat the unfinished uploads of their
// keys. records_dir holds one file per upload this machine created and has
// not seen end; fresh (--no-resume) aborts the recorded ones instead of
// taking one up. notes, when set, gets the line that tells what was resumed.
// Borrowed by every upload of the run.
struct UploadResume {
  std::string records_dir{};
  bool fresh = false;
  const Notes* notes = nullptr;
};

// An unfinished upload taken up: its id and the ETag of each part already
// stored (index part number - 1; empty: to be sent).
struct ResumedUpload {
  std::string upload_id;
  std::vector<std::string> stored;
  int StoredCount() const;
};

// Lists the unfinished uploads of file's key (every page) and looks for the
// one this machine recorded with record; lists its parts (every page) and
// keeps those whose ETag is the MD5 of the same bytes of the file. Recorded
// uploads of the key that do not match (the file changed, fresh asked, a part
// that cannot be checked: no plain MD5 ETag, a size or number that does not
// fit) are aborted and their records removed; uploads without a record here
// are another client's and never touched. nullopt when there is nothing to
// take up; a listing's error otherwise.
Result<std::optional<ResumedUpload>> TakeUpUpload(s3::Api& client, const UploadResume& resume,
                                                  const FileUpload& file,
                                                  const UploadRecord& record, int parts);

// Lists the unfinished uploads of to's key (every page) and looks for the
// copy in parts this machine recorded with record (the source as it is now);
// lists its parts (every page) and keeps those whose ETag is the one
// UploadPartCopy gave for the part (KeepCopiedPart); the others are copied
// again. Recorded copies of the key that do not match (the source changed,
// fresh asked, a part of another size or past the end) are aborted and their
// records removed; uploads without a record here are never touched. nullopt
// when there is nothing to take up; a listing's error otherwise.
Result<std::optional<ResumedUpload>> TakeUpCopy(s3::Api& client, const UploadResume& resume,
                                                const Location& to, const UploadRecord& record,
                                                int parts);
// Adds the ETag UploadPartCopy gave part number of the copy to its record in
// resume.records_dir, when the record is there.
void KeepCopiedPart(const UploadResume& resume, const Location& to, const std::string& upload_id,
                    int number, const std::string& etag);

// Whether a failed upload in parts is kept for a later run instead of being
// aborted: the failure outlasted its attempts (a network down, a service
// failing; see s3::IsTransient) and no interrupt asked the run to end, since
// an interrupted run cleans up after itself.
bool KeepsUnfinishedUpload(const Error& err);
// The line that tells of an upload kept for a later run: its location, id
// and parts stored, and how to remove it.
std::string KeptUploadText(const Location& to, const std::string& upload_id, int stored, int parts);

// Keeps the record of a new upload in resume.records_dir (made when
// missing); the error of the write.
Error KeepUploadRecord(const UploadResume& resume, const FileUpload& file,
                       const std::string& upload_id, const UploadRecord& record);
// Removes the record of an upload that ended (completed or aborted).
void DropUploadRecord(const UploadResume& resume, const FileUpload& file,
                      const std::string& upload_id);
// The same two for a copy on the service to to.
Error KeepUploadRecord(const UploadResume& resume, const Location& to, const std::string& upload_id,
                       const UploadRecord& record);
void DropUploadRecord(const UploadResume& resume, const Location& to, const std::string& upload_id);

}  // namespace lumo

#endif  // LUMO_LIBRARY_TRANSFER_UPLOAD_RESUME_H_
