// The run of one sync: compare both sides in step, transfer on the pool,
// then delete what the source lacks.
#include "library/sync/sync.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library/errors.h"
#include "library/filter.h"
#include "library/location.h"
#include "library/object_headers.h"
#include "library/transfer/audit.h"
#include "library/transfer/notes.h"
#include "library/transfer/object_transfer.h"
#include "library/transfer/part_digests.h"
#include "library/transfer/progress.h"
#include "library/transfer/run.h"
#include "library/transfer/transfer_pool.h"
#include "platform/log/logger.h"
#include "platform/make_dirs.h"
#include "platform/path.h"
#include "platform/s3/client.h"
#include "platform/s3/crypto.h"
#include "platform/unique_fd.h"

namespace lumo {

std::string SyncSide::Text() const {
  if (local) return dir;
  return LocationText(bucket, prefix);
}

std::string SyncSide::EntryText(std::string_view name) const {
  if (local) return dir + "/" + std::string(name);
  return LocationText(bucket, prefix) + std::string(name);
}

namespace {

// The path with symbolic links resolved; the part below the deepest existing
// directory is appended as given (lexically cleaned).
std::string ResolvedPath(const std::string& path) {
  std::string head = CleanPath(path);
  std::string tail;
  for (;;) {
    if (char* real = realpath(head.c_str(), nullptr); real != nullptr) {
      std::string out = real;
      std::free(real);
      return tail.empty() ? out : JoinPath(out, tail);
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return CleanPath(path);
    tail = tail.empty() ? head.substr(slash + 1) : JoinPath(head.substr(slash + 1), tail);
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Whether inner is outer or lies below it; both "/"-terminated prefixes or
// both cleaned paths.
bool Holds(std::string_view outer, std::string_view inner, bool paths) {
  if (!inner.starts_with(outer)) return false;
  if (!paths || inner.size() == outer.size() || outer == "/") return true;
  return inner[outer.size()] == '/';
}

}  // namespace

Error CheckSidesApart(const SyncSide& src, const SyncSide& dst) {
  if (src.local != dst.local) return Error();
  if (src.local) {
    const std::string a = ResolvedPath(src.dir);
    const std::string b = ResolvedPath(dst.dir);
    if (!Holds(a, b, true) && !Holds(b, a, true)) return Error();
  } else if (src.bucket != dst.bucket ||
             (!Holds(src.prefix, dst.prefix, false) && !Holds(dst.prefix, src.prefix, false))) {
    return Error();
  }
  return Error::New(fmt::format(
      "{} and {} overlap: one holds the other, so the copy would read what it writes or remove "
      "its own source (nothing copied); choose locations apart",
      src.Text(), dst.Text()));
}

Result<std::string> ContentMd5(const SyncSide& side, const SyncEntry& entry) {
  if (!side.local) return PlainMd5OfETag(entry.etag);
  const std::string path = side.EntryText(entry.name);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  s3::Md5Stream md5;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    md5.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return md5.FinishHex();
}

namespace {

// Whether the local file of entry holds the object whose ETag is a multipart
// tag (read once per candidate part size tried); true when no part size of
// whole MiB fits, since its size alone must then decide.
Result<bool> FileMatchesParts(const SyncSide& side, const SyncEntry& entry, const MultipartTag& tag,
                              const TransferSizes& sizes) {
  const std::vector<int64_t> candidates = CandidatePartSizes(sizes, entry.size, tag.parts);
  if (candidates.empty()) return true;
  const std::string path = side.EntryText(entry.name);
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno("open", path, errno);
  return MatchesMultipartTag(entry.size, tag, candidates,
                             [&](int64_t offset, char* buf, size_t n) -> Result<size_t> {
                               for (;;) {
                                 const ssize_t r = pread(fd.get(), buf, n, offset);
                                 if (r < 0 && errno == EINTR) continue;
                                 if (r < 0) return Error::FromErrno("read", path, errno);
                                 return static_cast<size_t>(r);
                               }
                             });
}

}  // namespace

Result<bool> SameContent(const SyncSide& src, const SyncEntry& s, const SyncSide& dst,
                         const SyncEntry& d, const TransferSizes& sizes) {
  // An object uploaded in parts is compared by the digests of its parts.
  if (src.local != dst.local) {
    const SyncEntry& object = src.local ? d : s;
    if (std::optional<MultipartTag> tag = ParseMultipartTag(object.etag)) {
      return src.local ? FileMatchesParts(src, s, *tag, sizes)
                       : FileMatchesParts(dst, d, *tag, sizes);
    }
  }
  // The side without a digest is looked at first, so that a file is not
  // read for nothing.
  const std::string src_etag = src.local ? "" : PlainMd5OfETag(s.etag);
  const std::string dst_etag = dst.local ? "" : PlainMd5OfETag(d.etag);
  if ((!src.local && src_etag.empty()) || (!dst.local && dst_etag.empty())) return true;
  Result<std::string> a = ContentMd5(src, s);
  if (a.error) return a.error;
  Result<std::string> b = ContentMd5(dst, d);
  if (b.error) return b.error;
  return a.value == b.value;
}

namespace {

// Removes the regular file rel below root without following a symbolic
// link at any level, so nothing outside root is ever removed.
Error RemoveFileBelow(const std::string& root, const std::string& rel) {
  UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::FromErrno("open", root, errno);
  const std::string path = root + "/" + rel;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    const std::string name = rel.substr(start, slash - start);
    UniqueFd next(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Error::FromErrno("remove", path, errno);
    dir = std::move(next);
    start = slash + 1;
  }
  const std::string name = rel.substr(start);
  struct stat st;
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::FromErrno("remove", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return Error::New("remove " + path + ": not a regular file");
  if (unlinkat(dir.get(), name.c_str(), 0) != 0) return Error::FromErrno("remove", path, errno);
  return Error();
}

// Names kept on disk until the transfers are over, so that memory does not
// grow with the number of deletions: each a 4-byte length and its bytes.
class NameSpool {
 public:
  NameSpool() = default;
  ~NameSpool() {
    if (file_ != nullptr) std::fclose(file_);
  }
  NameSpool(const NameSpool&) = delete;
  NameSpool& operator=(const NameSpool&) = delete;

  Error Add(const std::string& name) {
    if (file_ == nullptr && (file_ = std::tmpfile()) == nullptr) {
      return Error::FromErrno("tmpfile", "", errno);
    }
    const auto len = static_cast<uint32_t>(name.size());
    if (std::fwrite(&len, sizeof len, 1, file_) != 1 ||
        std::fwrite(name.data(), 1, name.size(), file_) != name.size()) {
      return Error::FromErrno("write", "the list of deletions", errno);
    }
    ++count_;
    return Error();
  }
  int64_t count() const { return count_; }

  // Calls visit with every name in the order added; stops at its error.
  Error ForEach(const std::function<Error(const std::string&)>& visit) {
    if (file_ == nullptr) return Error();
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
      return Error::FromErrno("read", "the list of deletions", errno);
    }
    std::string name;
    for (int64_t i = 0; i < count_; ++i) {
      uint32_t len = 0;
      if (std::fread(&len, sizeof len, 1, file_) != 1) {
        return Error::New("read the list of deletions: cut short");
      }
      name.resize(len);
      if (len > 0 && std::fread(name.data(), 1, len, file_) != len) {
        return Error::New("read the list of deletions: cut short");
      }
      if (Error err = visit(name)) return err;
    }
    return Error();
  }

 private:
  std::FILE* file_ = nullptr;
  int64_t count_ = 0;
};

std::unique_ptr<EntryStream> StreamOf(s3::Api& client, const SyncSide& side, bool missing_ok,
                                      const KeyRange& range) {
  if (side.local) return std::make_unique<LocalTreeStream>(side.dir, missing_ok);
  return std::make_unique<ListingStream>(client, side.bucket, side.prefix, range);
}

// The tallies of a run, kept by several threads.
struct Tally {
  std::atomic<int64_t> transferred{0}, unchanged{0}, deleted{0}, failed{0};
};

// The state one sync shares with its tasks.
struct SyncRun {
  const SyncSide& src;
  const SyncSide& dst;
  const SyncOptions& options;
  const Run& run;
  Tally& tally;
  KnownDirs& known_dirs;  // below dst.dir, when downloading
  log::Logger& auditlog = run.audit;
  EntryProgress& progress = run.progress;

  void Tell(Note::Level level, std::string text) const { run.notes.Tell({level, std::move(text)}); }

  // Transfers the source entry to the destination (or says it would), its
  // requests sent on client.
  void Transfer(s3::Api& client, const SyncEntry& entry) const {
    const Run on = run.On(client);
    const std::string from = src.EntryText(entry.name);
    const std::string to = dst.EntryText(entry.name);
    if (options.dry_run) {
      Tell(Note::Level::kInfo, "(dry run) copy(" + from + ", " + to + ")");
      ++tally.transferred;
      return;
    }
    Error err;
    if (src.local) {
      err = UploadFile(on, {.file = from,
                            .to = {dst.bucket, dst.prefix + entry.name},
                            .mime = options.mime,
                            .audit_open_failure = true,
                            .resume = options.resume,
                            .headers = &options.headers});
    } else if (!dst.local) {
      err = CopyObjectOnService(on, {.from = {src.bucket, src.prefix + entry.name},
                                     .to = {dst.bucket, dst.prefix + entry.name},
                                     .mime = options.mime,
                                     .headers = &options.headers,
                                     .resume = options.resume});
    } else {
      // The key must name a path of its own inside the directory, reached
      // without a symbolic link; others are passed over, never written.
      Error refused;
      bool absent = false;
      if (!MapsToLocalPath(entry.name)) {
        refused = Error::New("the key does not map to a local path of its own (not copied)");
      } else if (Error made = MakeDirsOfKey(known_dirs, dst.dir, entry.name, true, &absent)) {
        if (!IsPathOfKeyRefused(made)) {
          AuditCopy(auditlog, from, to, made);
          progress.Finished(1);
          Fail(from, to, made);
          return;
        }
        refused = made;
      } else if (!absent) {
        refused = RefuseSpecialTarget(to);
      }
      if (refused) {
        const std::string line = CopyFailureText(from, to, refused);
        auditlog.Error(line);
        Tell(Note::Level::kWarning, line);
        ++tally.failed;
        progress.Finished(1);
        return;
      }
      err = DownloadObject(on, {.from = {src.bucket, src.prefix + entry.name},
                                .target = to,
                                .mtime = entry.mtime,
                                .audit_every_failure = true,
                                .customer_key = options.headers.customer_key,
                                .target_absent = absent,
                                .resume = options.resume_downloads});
    }
    if (err) {
      Fail(from, to, err);
      return;
    }
    ++tally.transferred;
  }

  // Whether an object and a file of the same size that the listing's time
  // calls different are the same after all by the time of the file the object
  // came from (its mtime metadata entry, from a HeadObject): the source is
  // then not newer, in whole seconds. False when the object has no such
  // entry, or the HeadObject failed (the transfer then tells).
  bool SameByStoredTime(s3::Api& client, const SyncEntry& s, const SyncEntry& d) const {
    const SyncEntry& object = src.local ? d : s;
    const SyncSide& side = src.local ? dst : src;
    s3::HeadObjectInput in{.Bucket = side.bucket, .Key = side.prefix + object.name};
    SetCustomerKey(options.headers.customer_key, &in);
    s3::HeadObjectOutput head;
    if (client.HeadObject(in, &head)) return false;
    const std::optional<int64_t> ns = MtimeOfMetadata(head.Metadata);
    if (!ns) return false;
    constexpr int64_t kNs = 1'000'000'000;
    const int64_t stored = *ns / kNs;
    return src.local ? s.mtime <= stored : stored <= d.mtime;
  }

  void Fail(const std::string& from, const std::string& to, const Error& err) const {
    Tell(Note::Level::kError, CopyFailureText(from, to, err));
    ++tally.failed;
  }

  // Removes the destination entry (or says it would).
  void Remove(s3::Api& client, const std::string& name) const {
    const std::string target = dst.EntryText(name);
    if (options.dry_run) {
      Tell(Note::Level::kInfo, "(dry run) remove(" + target + ")");
      ++tally.deleted;
      return;
    }
    Error err;
    if (dst.local) {
      err = RemoveFileBelow(dst.dir, name);
      // The directories it emptied go too; rmdir leaves any that still hold
      // something (or were never emptied by this run).
      for (size_t cut = name.rfind('/'); !err && cut != std::string::npos && cut > 0;
           cut = name.rfind('/', cut - 1)) {
        if (rmdir((dst.dir + "/" + name.substr(0, cut)).c_str()) != 0) break;
      }
    } else {
      s3::DeleteObjectInput in;
      in.Bucket = dst.bucket;
      in.Key = dst.prefix + name;
      s3::DeleteObjectOutput out;
      err = client.DeleteObject(in, &out);
    }
    progress.Finished(1);
    if (err) {
      auditlog.Errorf("remove({}): {}", target, err.message());
      Tell(Note::Level::kError, fmt::format("remove({}): {}", target, err.message()));
      ++tally.failed;
      return;
    }
    auditlog.Infof("remove({}): OK!", target);
    ++tally.deleted;
  }
};

}  // namespace

Error RunSync(const Run& run, const SyncRequest& request, SyncCounts* counts) {
  const SyncSide& src = request.src;
  const SyncSide& dst = request.dst;
  const FilterFunc& filter = *request.filter;
  const SyncOptions& options = request.options;
  log::Logger& auditlog = run.audit;
  Tally tally;
  KnownDirs known_dirs;
  const SyncRun sync_run{src, dst, options, run, tally, known_dirs};

  // A destination directory made here and left empty by a failure is
  // removed again.
  bool made_root = false;
  if (dst.local && !options.dry_run) {
    struct stat st;
    if (stat(dst.dir.c_str(), &st) != 0) {
      if (Error err = MakeDirAll(dst.dir, 0755)) return err;
      made_root = true;
    }
  }

  TransferPool pool(run.client, run.budget);
  std::unique_ptr<EntryStream> src_stream = StreamOf(pool.client(), src, false, filter.Range());
  std::unique_ptr<EntryStream> dst_stream = StreamOf(pool.client(), dst, true, filter.Range());
  NameSpool deletions;

  Error err = MergeEntryStreams(
      *src_stream, *dst_stream, filter, [&](const SyncEntry* s, const SyncEntry* d) -> Error {
        if (s != nullptr && !s->unsendable.empty()) {
          // Counted as a failure, which also keeps every deletion from
          // happening: an object is never removed because a local name could
          // not be mapped to it.
          const std::string line = CopyFailureText(EscapeBadUtf8(src.EntryText(s->name)),
                                                   EscapeBadUtf8(dst.EntryText(s->name)),
                                                   Error::New(s->unsendable + " (not copied)"));
          auditlog.Error(line);
          sync_run.Tell(Note::Level::kWarning, line);
          ++tally.failed;
          return Error();
        }
        switch (CompareEntries(s, d, options.checksum)) {
          case SyncVerdict::kUnchanged:
            ++tally.unchanged;
            return Error();
          case SyncVerdict::kDestOnly:
            if (!options.delete_extra) return Error();
            if (options.dry_run) {
              sync_run.Remove(pool.client(), d->name);
              return Error();
            }
            sync_run.progress.Planned(1, 0);
            return deletions.Add(d->name);
          case SyncVerdict::kTransfer: {
            // A file and an object of one size: the time stored with the
            // object may show it is the file's copy after all.
            const bool by_stored_time =
                d != nullptr && s->size == d->size && src.local != dst.local;
            if (options.dry_run) {
              if (by_stored_time && sync_run.SameByStoredTime(pool.client(), *s, *d)) {
                ++tally.unchanged;
              } else {
                sync_run.Transfer(pool.client(), *s);
              }
              return Error();
            }
            sync_run.progress.Planned(1, s->size);
            if (!by_stored_time) {
              return pool.Submit([&sync_run, &pool, entry = *s] {
                sync_run.Transfer(pool.client(), entry);
                return Error();
              });
            }
            return pool.Submit([&sync_run, &pool, se = *s, de = *d] {
              if (sync_run.SameByStoredTime(pool.client(), se, de)) {
                ++sync_run.tally.unchanged;
                sync_run.progress.Planned(0, -se.size);  // nothing to move after all
                sync_run.progress.Finished(1);
              } else {
                sync_run.Transfer(pool.client(), se);
              }
              return Error();
            });
          }
          case SyncVerdict::kCheckContent:
            sync_run.progress.Planned(1, s->size);
            return pool.Submit([&sync_run, &pool, se = *s, de = *d] {
              Result<bool> same =
                  SameContent(sync_run.src, se, sync_run.dst, de, sync_run.run.budget.sizes());
              if (same.error) {
                sync_run.Fail(sync_run.src.EntryText(se.name), sync_run.dst.EntryText(de.name),
                              same.error);
                sync_run.progress.Finished(1);
              } else if (same.value) {
                ++sync_run.tally.unchanged;
                sync_run.progress.Planned(0, -se.size);  // nothing to move after all
                sync_run.progress.Finished(1);
              } else {
                sync_run.Transfer(pool.client(), se);
              }
              return Error();
            });
        }
        return Error();
      });
  if (!err) sync_run.progress.PlanEnded();
  Error waited = pool.Wait();
  if (!err) err = waited;

  if (deletions.count() > 0) {
    if (!err && tally.failed == 0 && options.max_delete &&
        deletions.count() > *options.max_delete) {
      err = Error::New(fmt::format(
          "{} {} of {} would be deleted, more than --max-delete {}: nothing was deleted",
          deletions.count(), deletions.count() == 1 ? "entry" : "entries", dst.Text(),
          *options.max_delete));
      sync_run.Tell(Note::Level::kError, err.message());
    } else if (err || tally.failed > 0) {
      sync_run.Tell(Note::Level::kWarning,
                    fmt::format("Nothing deleted: {} {} of {} kept after the failure{}",
                                deletions.count(), deletions.count() == 1 ? "entry" : "entries",
                                dst.Text(), tally.failed > 1 ? "s" : ""));
    } else {
      err = deletions.ForEach([&](const std::string& name) {
        return pool.Submit([&sync_run, &pool, name] {
          sync_run.Remove(pool.client(), name);
          return Error();
        });
      });
    }
  }
  Error finished = pool.Finish();
  if (!err) err = finished;

  counts->transferred = tally.transferred;
  counts->unchanged = tally.unchanged;
  counts->deleted = tally.deleted;
  counts->failed = tally.failed;
  if (!err && counts->failed > 0) {
    err = Error::New(fmt::format("{} {} not synced", counts->failed,
                                 counts->failed == 1 ? "entry was" : "entries were"));
  }
  if (err && made_root) {
    rmdir(dst.dir.c_str());  // fails, as it should, when anything was written
  }
  return err;
}

}  // namespace lumo
