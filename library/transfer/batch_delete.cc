// Removing many keys of one bucket in DeleteObjects batches.
#include "library/transfer/batch_delete.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "library/transfer/notes.h"
#include "library/transfer/transfer_pool.h"
#include "platform/s3/client.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/records.h"

namespace lumo {

namespace {

// Orders positions in keys (and a key among them) by their keys.
struct KeyOrder {
  const std::vector<std::string>& keys;
  bool operator()(uint32_t a, uint32_t b) const { return keys[a] < keys[b]; }
  bool operator()(uint32_t a, const std::string& key) const { return keys[a] < key; }
  bool operator()(const std::string& key, uint32_t b) const { return key < keys[b]; }
};

}  // namespace

// The keys of one request and, once it has ended, their outcomes.
struct BatchDelete::Batch {
  std::vector<std::string> keys;
  std::vector<Error> errors;  // one per key once done; empty means removed
  bool done = false;
};

BatchDelete::BatchDelete(TransferPool& pool, const Notes& notes, Options options,
                         std::function<void(const KeyRemoval&)> on_outcome)
    : pool_(pool),
      notes_(notes),
      options_(std::move(options)),
      on_outcome_(std::move(on_outcome)) {}

BatchDelete::~BatchDelete() { Finish(); }

void BatchDelete::Add(std::string key) {
  bool one_by_one = false;
  {
    MutexLock lock(mu_);
    one_by_one = one_by_one_;
  }
  // A key XML cannot carry goes alone, so the batch around it is still sent.
  if (!s3::DeleteObjectsCanCarry(key)) {
    Flush();
    gathering_.push_back(std::move(key));
    Flush();
    return;
  }
  gathering_.push_back(std::move(key));
  if (one_by_one || gathering_.size() >= options_.batch_keys) Flush();
}

void BatchDelete::Flush() {
  if (gathering_.empty()) return;
  ShowFinished(options_.held_keys);
  auto batch = std::make_shared<Batch>();
  batch->keys = std::move(gathering_);
  gathering_.clear();
  batch->errors.resize(batch->keys.size());
  {
    MutexLock lock(mu_);
    pending_.push_back(batch);
    held_ += batch->keys.size();
  }
  Error refused = pool_.Submit([this, batch] {
    Send(*batch);
    {
      MutexLock lock(mu_);
      batch->done = true;
    }
    changed_.SignalAll();
    return Error();  // refusals are counted by key; the removal goes on
  });
  if (refused) {
    // The pool could not take it: every key of the batch is not removed.
    for (Error& err : batch->errors) err = refused;
    MutexLock lock(mu_);
    batch->done = true;
  }
}

void BatchDelete::Send(Batch& batch) {
  bool one_by_one = false;
  {
    MutexLock lock(mu_);
    one_by_one = one_by_one_;
  }
  if (one_by_one || batch.keys.size() == 1) {
    SendOneByOne(batch);
    return;
  }
  // The keys travel in the request and come back: one copy per request in
  // flight.
  s3::DeleteObjectsInput in{.Bucket = options_.bucket, .Keys = std::move(batch.keys)};
  s3::DeleteObjectsOutput out;
  Error err = pool_.client().DeleteObjects(in, &out);
  batch.keys = std::move(in.Keys);
  if (err && s3::IsBatchDeleteMissing(err)) {
    bool first = false;
    {
      MutexLock lock(mu_);
      first = !one_by_one_;
      one_by_one_ = true;
    }
    if (first) {
      notes_.Warn(fmt::format(
          "the service does not remove many objects in one request ({}): removing them one by "
          "one",
          err.message()));
    }
    SendOneByOne(batch);
    return;
  }
  if (err) {
    for (Error& e : batch.errors) e = err;
    return;
  }
  // The positions of the keys in key order, to find the keys the reply names
  // (a key given twice is named once for both).
  const KeyOrder order{batch.keys};
  std::vector<uint32_t> by_key(batch.keys.size());
  for (uint32_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::stable_sort(by_key.begin(), by_key.end(), order);
  const auto positions = [&](const std::string& key) {
    return std::equal_range(by_key.begin(), by_key.end(), key, order);
  };
  // Every key stays "not removed" until the reply names it.
  const Error unnamed = Error::New("the service's reply named neither its removal nor a refusal");
  std::vector<bool> named(batch.keys.size(), false);
  for (const s3::DeleteObjectsError& refusal : out.Errors) {
    const std::string code = refusal.Code.value_or("");
    const auto [from, to] = positions(*refusal.Key);
    for (auto at = from; at != to; ++at) {
      batch.errors[*at] =
          Error::WithCode(fmt::format("{}: {}", code, refusal.Message.value_or("")), code, 0);
      named[*at] = true;
    }
  }
  for (const s3::DeletedObject& deleted : out.Deleted) {
    const auto [from, to] = positions(*deleted.Key);
    for (auto at = from; at != to; ++at) named[*at] = true;
  }
  for (size_t i = 0; i < named.size(); ++i) {
    if (!named[i]) batch.errors[i] = unnamed;
  }
}

void BatchDelete::SendOneByOne(Batch& batch) {
  for (size_t i = 0; i < batch.keys.size(); ++i) {
    s3::DeleteObjectOutput out;
    batch.errors[i] =
        pool_.client().DeleteObject({.Bucket = options_.bucket, .Key = batch.keys[i]}, &out);
  }
}

void BatchDelete::ShowFinished(size_t keep) {
  for (;;) {
    std::shared_ptr<Batch> head;
    {
      MutexLock lock(mu_);
      if (pending_.empty()) return;
      while (held_ > keep && !pending_.front()->done) changed_.Wait(mu_);
      if (!pending_.front()->done) return;
      head = std::move(pending_.front());
      pending_.pop_front();
      held_ -= head->keys.size();
    }
    for (size_t i = 0; i < head->keys.size(); ++i) {
      if (head->errors[i]) {
        ++refused_;
      } else {
        ++removed_;
      }
      if (on_outcome_) on_outcome_({std::move(head->keys[i]), head->errors[i]});
    }
  }
}

void BatchDelete::Finish() {
  if (finished_) return;
  finished_ = true;
  Flush();
  (void)pool_.Wait();
  ShowFinished(0);
}

}  // namespace lumo
