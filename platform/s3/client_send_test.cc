// The client's retries, resumed bodies, pace and reply checks, request by
// request, over a scripted transport and a clock that sleeps by counting.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/s3/client.h"
#include "platform/s3/crypto.h"
#include "platform/s3/error_kinds.h"
#include "platform/s3/testing/scripted_transport.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace lumo::s3 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hex digest of data in one go. The tests use it quoted as an ETag, and decoded and put in Base64
// where a Content-MD5 is wanted.
std::string Md5Of(std::string_view data) {
  Md5Stream md5;
  md5.Update(data);
  return md5.FinishHex();
}

// An ETag carries its double quotes as part of the header value, and If-Match is later compared
// with that quoted form.
std::string Quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

// The bytes of an object: not a repeating pattern, so that a piece put in
// the wrong place shows.
std::string ObjectBytes(size_t n) {
  // The seed is fixed, so the bytes are the same on every run and a shorter object is the start of
  // a longer one.
  std::string out(n, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // The unsigned product wraps at 32 bits by design. The top byte is taken because the low byte
    // of such a generator repeats every 256 steps, and a piece misplaced by a multiple of 256
    // would then go unseen.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Neither argument is escaped, so both must already be valid XML text. The default message and
// req-1 come back in the error text that the attempts test compares in full.
std::string ErrorBody(std::string_view code, std::string_view message = "scripted") {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code><Message>{}</Message>"
      "<RequestId>req-1</RequestId></Error>",
      code, message);
}

// The headers parameter lets a test add Retry-After to an otherwise plain failure.
ScriptedReply ServiceFailure(int status, std::string_view code, HttpHeaders headers = {}) {
  return ScriptedReply::Status(status, std::move(headers), ErrorBody(code));
}

ScriptedReply NetworkError() {
  ScriptedReply reply;
  reply.network_error = true;
  return reply;
}

// Write appends, so the pieces of a resumed download join up in data in the order they arrive.
// Restart is left as BodySink has it, and the damaged-body test expects no second fetch into this
// sink.
class StringSink : public BodySink {
 public:
  Error Write(std::string_view chunk) override {
    data.append(chunk);
    return Error();
  }
  std::string data;
};

// A sink that can start over, as a file can.
class RestartableSink : public StringSink {
 public:
  // Without the clear, a second fetch would be appended to the damaged bytes of the first. The
  // count lets a test demand exactly one restart per damaged reply.
  Error Restart() override {
    data.clear();
    ++restarts;
    return Error();
  }
  int restarts = 0;
};

// A body that must not be sent twice, as one read from a pipe.
class OnceBody : public StringBody {
 public:
  using StringBody::StringBody;
  // The bytes are in memory and could be read again; only this answer keeps the client from a
  // second attempt.
  bool CanRewind() const override { return false; }
};

// Time here is now_, which moves only when the client sleeps or the script advances it, so waits
// of many seconds cost nothing. The hooks hold this and a bare pointer to the script: call Reset
// first, then MakeClient, and let the client go before the next Reset.
class ClientSendTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> MakeClient(int max_attempts = 5, bool unsigned_requests = false) {
    ClientSettings settings;
    settings.unsigned_requests = unsigned_requests;
    // Nothing connects to this address, since new_transport below supplies scripted transports. It
    // only shows up in the URLs that tests compare.
    settings.endpoint = "http://127.0.0.1:9";
    settings.region = "cn-east-1";
    settings.max_attempts = max_attempts;
    // Only the two key variables have a value; every other name reads as unset, so the environment
    // of the machine running the test cannot change a result.
    settings.getenv = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "AWS_ACCESS_KEY_ID") return "AKIDSCRIPTED";
      if (std::string_view(name) == "AWS_SECRET_ACCESS_KEY") return "scripted-secret";
      return std::nullopt;
    };
    // A path that does not exist keeps a developer's own credentials file out of the test.
    settings.credentials_file = "/nonexistent/credentials";
    // Each call makes a transport on the same script, so requests from several connections draw on
    // one queue of replies and land in one record.
    settings.new_transport = [script = script_.get()](const HttpSettings&) {
      return script->NewTransport();
    };
    settings.timing.now = [this] { return now_; };
    // The record is cut to whole milliseconds while the clock moves by the exact duration. Tests
    // of fine spacing therefore compare starts_, not sleeps_.
    settings.timing.sleep = [this](Clock::duration d) {
      sleeps_.push_back(std::chrono::duration_cast<milliseconds>(d));
      now_ += d;
      return false;
    };
    // The member is read at each call, so a test may set jitter_ before or after it makes the
    // client.
    settings.timing.jitter = [this] { return jitter_; };
    // The start is noted before the clock moves, so starts_ holds when a request went out and not
    // when its reply came.
    script_->advance = [this](Clock::duration d) {
      starts_.push_back(now_);
      now_ += d;
    };
    return std::make_unique<Client>(std::move(settings));
  }

  // An Error converts to true when it holds a failure, so EXPECT_FALSE(Put(...)) means the upload
  // went through. The source lives on this frame, which is enough because PutObject returns only
  // with the final outcome.
  Error Put(Client& client, std::string body = "the body of the object") {
    StringBody source(std::move(body));
    PutObjectOutput out;
    return client.PutObject({.Bucket = "bkt", .Key = "k", .Body = &source}, &out);
  }

  // A fresh script, clock and record for the next case of a table.
  void Reset() {
    // now_ and jitter_ keep their values from one case to the next, so a case that needs a certain
    // jitter sets it itself. The advance hook goes with the old script, and MakeClient must
    // install it on the new one.
    script_ = std::make_unique<Script>();
    sleeps_.clear();
    starts_.clear();
  }

  // Held by pointer so that Reset can put a new script in its place; the transport hook of a
  // client made earlier still points to the old one.
  std::unique_ptr<Script> script_ = std::make_unique<Script>();
  // Not the epoch: the pace takes a zero time for "never".
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
  // Every wait asked of the timing hook, in order, whatever its reason.
  std::vector<milliseconds> sleeps_;
  std::vector<Clock::time_point> starts_;  // when each request went out
  // The share of the backoff ceiling that is waited: 0.0 gives no backoff at all and 1.0 the whole
  // ceiling.
  double jitter_ = 0.5;
};

// Unsigned requests (public buckets) carry no Authorization and need no
// credentials: none are in the environment or the file here. A presigned URL
// is then the plain URL of the object. Signed ones carry it.
TEST_F(ClientSendTest, UnsignedRequestsCarryNoAuthorizationAndReadNoCredentials) {
  // MakeClient offers keys in both rounds, so the first shows that keys at hand are not used when
  // requests are unsigned.
  for (bool unsigned_requests : {true, false}) {
    Reset();
    auto client = MakeClient(5, unsigned_requests);
    script_->Add(ScriptedReply::Status(200));
    EXPECT_FALSE(Put(*client)) << unsigned_requests;
    const std::vector<SentRequest> sent = script_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].HasHeader("Authorization"), !unsigned_requests);
    EXPECT_TRUE(sent[0].HasHeader("x-amz-date"));
    // The space in the key shows that the path is percent-encoded even when nothing is signed.
    Result<std::string> url =
        client->PresignGetObject("bkt", "a b", 60, std::chrono::system_clock::now());
    ASSERT_TRUE(url.ok()) << url.error.message();
    // The two booleans are compared: the unsigned URL must equal the plain one, and the signed URL
    // must differ from it.
    EXPECT_EQ(url.value == "http://127.0.0.1:9/bkt/a%20b", unsigned_requests) << url.value;
  }
  Reset();
  // Built by hand because MakeClient's getenv would supply keys. With neither variables nor a file
  // to read, the upload can only succeed if credentials are not required.
  ClientSettings settings;
  settings.endpoint = "http://127.0.0.1:9";
  settings.unsigned_requests = true;
  settings.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  settings.credentials_file = "/nonexistent/credentials";
  settings.new_transport = [script = script_.get()](const HttpSettings&) {
    return script->NewTransport();
  };
  Client anonymous(std::move(settings));
  script_->Add(ScriptedReply::Status(200));
  EXPECT_FALSE(Put(anonymous)) << "no credentials are read";
}

// One first reply and whether the client should send the request again after it.
struct TransientCase {
  const char* label;
  ScriptedReply reply;
  bool retried;
};

TEST_F(ClientSendTest, PassingFailuresAreSentAgainAndAnswersAreNot) {
  // The status alone does not decide: 400 is sent again for RequestTimeout and BadDigest but not
  // for InvalidArgument. A reply without a body has no code, so there the status has to be enough.
  const TransientCase cases[] = {
      {"500 InternalError", ServiceFailure(500, "InternalError"), true},
      {"502 without a body", ScriptedReply::Status(502), true},
      {"503 SlowDown", ServiceFailure(503, "SlowDown"), true},
      {"504 without a body", ScriptedReply::Status(504), true},
      {"429 without a body", ScriptedReply::Status(429), true},
      {"400 RequestTimeout", ServiceFailure(400, "RequestTimeout"), true},
      {"400 BadDigest of a body sent with its Content-MD5", ServiceFailure(400, "BadDigest"), true},
      {"a broken connection", NetworkError(), true},
      {"403 AccessDenied", ServiceFailure(403, "AccessDenied"), false},
      {"404 NoSuchBucket", ServiceFailure(404, "NoSuchBucket"), false},
      {"409 OperationAborted", ServiceFailure(409, "OperationAborted"), false},
      {"412 PreconditionFailed", ServiceFailure(412, "PreconditionFailed"), false},
      {"400 InvalidArgument", ServiceFailure(400, "InvalidArgument"), false},
  };
  for (const TransientCase& c : cases) {
    Reset();
    std::unique_ptr<Client> client = MakeClient();
    script_->Add(c.reply);
    // This success waits behind every first reply. A retried case reaches it, giving two requests
    // and no error; any other case must stop at one request and return the first failure.
    script_->Add(ScriptedReply::Status(200));
    Error err = Put(*client);
    EXPECT_EQ(script_->sent().size(), c.retried ? 2u : 1u) << c.label;
    EXPECT_EQ(err.ok(), c.retried) << c.label << ": " << err.message();
  }
}

TEST_F(ClientSendTest, AttemptsAreTheSettingsAndTheLastFailureKeepsItsText) {
  // The setting counts the first send too: 1 means one request and no sleep, 5 means five requests
  // and four sleeps.
  for (int attempts : {1, 2, 5}) {
    Reset();
    std::unique_ptr<Client> client = MakeClient(attempts);
    // Ten failures are more than the largest setting uses, so the client stops by its own count
    // and not because the script ran out.
    for (int i = 0; i < 10; ++i) script_->Add(ServiceFailure(500, "InternalError"));
    Error err = Put(*client);
    EXPECT_EQ(script_->sent().size(), static_cast<size_t>(attempts)) << attempts;
    EXPECT_EQ(sleeps_.size(), static_cast<size_t>(attempts - 1)) << attempts;
    // The service's code and message come first, then the status and request id, so the user sees
    // the last reply and not a remark about retries.
    EXPECT_EQ(err.message(), "InternalError: scripted (status code 500, request id req-1)")
        << attempts;
    EXPECT_EQ(err.status(), 500) << attempts;
  }
}

TEST_F(ClientSendTest, BackoffDoublesPerRetryUpToItsCap) {
  jitter_ = 1.0;  // the whole ceiling of each wait
  // Ten attempts leave nine waits between them, one for each entry of the list below.
  std::unique_ptr<Client> client = MakeClient(10);
  for (int i = 0; i < 10; ++i) script_->Add(ScriptedReply::Status(500));
  EXPECT_TRUE(Put(*client));
  // Each ceiling is 100 ms times two to the number of earlier retries. The ninth would be 100 *
  // 256 = 25600 ms and is cut to the cap of 20000.
  const std::vector<milliseconds> want = {
      milliseconds(100),  milliseconds(200),   milliseconds(400),
      milliseconds(800),  milliseconds(1600),  milliseconds(3200),
      milliseconds(6400), milliseconds(12800), milliseconds(20000)};
  EXPECT_EQ(sleeps_, want);
}

TEST_F(ClientSendTest, RetryAfterIsWaitedForWhenLongerThanTheBackoffAndCapped) {
  struct Case {
    int status;
    const char* code;
    const char* retry_after;
    double jitter;
    milliseconds wait;
  } cases[] = {
      {503, "SlowDown", "3", 0.0, milliseconds(3000)},        // asked for, longer than no backoff
      {503, "SlowDown", "100000", 0.0, milliseconds(20000)},  // at most the backoff's cap
      {503, "SlowDown", "0", 1.0, milliseconds(500)},         // the throttled backoff is longer
      {503, "SlowDown", "soon", 1.0, milliseconds(500)},      // not a wait: the backoff
      {500, "InternalError", "0", 1.0, milliseconds(100)},    // a failure's backoff is shorter
  };
  // The wait is the longer of the backoff and Retry-After, the latter capped at 20 seconds. With
  // jitter 0.0 the backoff is nothing and "3" gives 3000 ms; with jitter 1.0 and "0" the backoff
  // stands, 500 ms after SlowDown and 100 ms after InternalError.
  for (const Case& c : cases) {
    Reset();
    sleeps_.clear();
    jitter_ = c.jitter;
    std::unique_ptr<Client> client = MakeClient();
    script_->Add(ServiceFailure(c.status, c.code, {{"Retry-After", c.retry_after}}));
    script_->Add(ScriptedReply::Status(200));
    EXPECT_FALSE(Put(*client)) << c.code << " " << c.retry_after;
    // Comparing with a list of one also demands that the retry sleeps only once, with no further
    // wait added by the pace.
    EXPECT_EQ(sleeps_, std::vector<milliseconds>{c.wait}) << c.code << " " << c.retry_after;
  }
}

TEST_F(ClientSendTest, EveryAttemptSendsTheWholeBodyFromItsStart) {
  std::unique_ptr<Client> client = MakeClient();
  const std::string data = ObjectBytes(50000);
  // The three replies cover a failure after the whole body went, a failure part way through it,
  // and success.
  script_->Add(ServiceFailure(500, "InternalError"));
  ScriptedReply stalled;
  stalled.stop_reading_after = 20000;  // some of it went before the failure
  script_->Add(stalled);
  script_->Add(ScriptedReply::Status(200, {{"ETag", Quoted(Md5Of(data))}}));
  EXPECT_FALSE(Put(*client, data));
  const std::vector<SentRequest> sent = script_->sent();
  ASSERT_EQ(sent.size(), 3u);
  // The second attempt carries only what the transport took before it stopped, so it is left out
  // of the whole-body check below.
  EXPECT_EQ(sent[1].body.size(), 20000u);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing 50000 bytes of binary; the larger
  // bodies in these tests are compared the same way.
  for (size_t i : {0u, 2u}) EXPECT_TRUE(sent[i].body == data) << "attempt " << i + 1;
  for (const SentRequest& r : sent)
    EXPECT_EQ(r.Header("Content-MD5"), sent[0].Header("Content-MD5"));
}

// A peer that takes some bytes and then nothing more. The 60 seconds pass on the scripted clock
// only.
ScriptedReply StopsReadingAfter(int64_t bytes) {
  ScriptedReply reply;
  reply.stop_reading_after = bytes;
  reply.takes = std::chrono::seconds(60);
  return reply;
}

// Stalls have a limit of their own, below the five attempts: the first is sent again and the
// second is final. In the "always" case nine are queued, yet only two requests may go out.
TEST_F(ClientSendTest, AStalledSendIsSentAgainUntilItStallsTwice) {
  const std::string data = ObjectBytes(200000);
  struct Case {
    const char* label;
    int stalls;  // in a row before the service reads on
    bool ok;
    size_t sent;
  } cases[] = {
      {"once", 1, true, 2}, {"always", 9, false, 2},  // 5 attempts, but the second stall ends it
  };
  for (const Case& c : cases) {
    Reset();
    std::unique_ptr<Client> client = MakeClient(5);
    for (int i = 0; i < c.stalls; ++i) script_->Add(StopsReadingAfter(64 << 10));
    script_->Add(ScriptedReply::Status(200));
    Error err = Put(*client, data);
    EXPECT_EQ(err.ok(), c.ok) << c.label << ": " << err.message();
    const std::vector<SentRequest> sent = script_->sent();
    ASSERT_EQ(sent.size(), c.sent) << c.label;
    // 64 << 10 is 65536 bytes, well short of the 200000 offered, so the stall falls in the middle
    // of the body.
    EXPECT_EQ(sent[0].body.size(), size_t{64} << 10) << c.label;
    if (c.ok) {
      EXPECT_TRUE(sent[1].body == data) << c.label << ": sent again from its start";
    }
  }
}

TEST_F(ClientSendTest, TimeoutsAndOtherFailuresShareTheAttempts) {
  // A stall, a 500 and a stall: the second stall ends the request.
  std::unique_ptr<Client> client = MakeClient(5);
  // The default body has 22 bytes, so stopping after 10 leaves it unfinished. The 500 in between
  // does not set the count of stalls back, and the 200 at the end stays unused with two attempts
  // to spare.
  script_->Add(StopsReadingAfter(10));
  script_->Add(ServiceFailure(500, "InternalError"));
  script_->Add(StopsReadingAfter(10));
  script_->Add(ScriptedReply::Status(200));
  // RequestError is the code of a request that ended without an answer from the service; a
  // download that breaks for good reports the same.
  EXPECT_EQ(Put(*client).code(), "RequestError");
  EXPECT_EQ(script_->sent().size(), 3u);
}

TEST_F(ClientSendTest, APartOfAFileIsReadAgainAtItsOffset) {
  TempDir dir;
  const std::string data = ObjectBytes(30000);
  {
    // The inner scope closes the writing descriptor before the file is opened again for reading.
    UniqueFd out(open(dir.Path("f").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(write(out.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  UniqueFd fd(open(dir.Path("f").c_str(), O_RDONLY));
  // The part is bytes 10000 to 21999 of 30000. With other bytes on both sides, a retry that began
  // at the start of the file or ran past the part would not match.
  FileBody part(fd.get(), 10000, 12000);
  std::unique_ptr<Client> client = MakeClient();
  // The connection fails first, so the second request has to read the same 12000 bytes from the
  // file again.
  script_->Add(NetworkError());
  script_->Add(ScriptedReply::Status(200));
  UploadPartOutput out;
  EXPECT_FALSE(client->UploadPart(
      {.Bucket = "bkt", .Key = "k", .UploadId = "u", .PartNumber = 2, .Body = &part}, &out));
  const std::vector<SentRequest> sent = script_->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const SentRequest& r : sent) EXPECT_TRUE(r.body == data.substr(10000, 12000));
}

TEST_F(ClientSendTest, ABodyThatCannotBeReadAgainIsSentOnce) {
  std::unique_ptr<Client> client = MakeClient();
  // A 500 is normally sent again and a success is queued behind it, so the single request comes
  // from CanRewind alone. The caller gets the service's own error.
  script_->Add(ServiceFailure(500, "InternalError"));
  script_->Add(ScriptedReply::Status(200));
  OnceBody body("from a pipe");
  PutObjectOutput out;
  Error err = client->PutObject({.Bucket = "bkt", .Key = "k", .Body = &body}, &out);
  EXPECT_EQ(err.code(), "InternalError");
  EXPECT_EQ(script_->sent().size(), 1u);
}

// After a break the client asks for the bytes it still lacks and appends them to the sink. A
// whole-object download continues with an open range such as bytes=10000-, while a ranged one
// keeps its last byte: 300 bytes into 100-1099 it asks for 400-1099.
TEST_F(ClientSendTest, ABrokenDownloadAsksForTheRestOfTheSameObject) {
  const std::string data = ObjectBytes(40000);
  const std::string etag = Quoted(Md5Of(data));
  struct Case {
    const char* label;
    std::optional<std::string> range;  // asked for
    int64_t first, last;               // of the bytes asked for
    std::vector<size_t> breaks;        // bytes each reply carries before breaking
    std::vector<std::string> rests;    // Range of each continuation
  } cases[] = {
      {"whole object, one break", std::nullopt, 0, 39999, {10000}, {"bytes=10000-"}},
      {"whole object, two breaks",
       std::nullopt,
       0,
       39999,
       {10000, 5},
       {"bytes=10000-", "bytes=10005-"}},
      {"a range", "bytes=100-1099", 100, 1099, {300}, {"bytes=400-1099"}},
  };
  for (const Case& c : cases) {
    Reset();
    std::unique_ptr<Client> client = MakeClient();
    // An offset in the object, not in the requested range. With breaks of 10000 and 5 it goes 0,
    // 10000, 10005, and each reply is cut from data at that point.
    int64_t at = c.first;
    const std::string wanted = data.substr(c.first, c.last - c.first + 1);
    // One reply more than there are breaks: the last carries the rest to the end.
    for (size_t i = 0; i <= c.breaks.size(); ++i) {
      // Only the first answer to a request without a Range is a 200; everything else is a 206 and
      // needs a Content-Range.
      const bool whole = !c.range && i == 0;
      ScriptedReply reply = ScriptedReply::Status(whole ? 200 : 206, {{"ETag", etag}},
                                                  data.substr(at, c.last - at + 1));
      if (!whole) {
        reply.headers.emplace_back("Content-Range",
                                   fmt::format("bytes {}-{}/{}", at, c.last, data.size()));
      }
      if (i < c.breaks.size()) {
        reply.break_after = c.breaks[i];
        at += static_cast<int64_t>(c.breaks[i]);
      }
      script_->Add(reply);
    }
    StringSink sink;
    GetObjectOutput out;
    GetObjectInput in{.Bucket = "bkt", .Key = "k"};
    in.Range = c.range;
    Error err = client->GetObject(in, &sink, &out);
    EXPECT_FALSE(err) << c.label << ": " << err.message();
    EXPECT_TRUE(sink.data == wanted) << c.label;
    const std::vector<SentRequest> sent = script_->sent();
    ASSERT_EQ(sent.size(), c.rests.size() + 1) << c.label;
    // Header gives an empty string for a header that was not sent, which is why no range is
    // compared with "".
    EXPECT_EQ(sent[0].Header("Range"), c.range.value_or("")) << c.label;
    EXPECT_FALSE(sent[0].HasHeader("If-Match")) << c.label;
    for (size_t i = 0; i < c.rests.size(); ++i) {
      EXPECT_EQ(sent[i + 1].Header("Range"), c.rests[i]) << c.label;
      // If-Match ties the rest to the object the first bytes came from; if the object was replaced
      // in the meantime, the service refuses instead of sending bytes of the new one.
      EXPECT_EQ(sent[i + 1].Header("If-Match"), etag) << c.label;
    }
  }
}

// Each case breaks the first reply after 10000 bytes and answers the continuation with a header or
// status that does not fit. The client must see this before it writes, or the sink would hold a
// mix of two objects or bytes in the wrong place.
TEST_F(ClientSendTest, AContinuationOfAnotherObjectWritesNothing) {
  const std::string data = ObjectBytes(40000);
  const std::string etag = Quoted(Md5Of(data));
  const std::string rest = data.substr(10000);
  const std::string right_range = "bytes 10000-39999/40000";
  struct Case {
    const char* label;
    int status;
    HttpHeaders headers;
    const char* says;  // in the error
  } cases[] = {
      {"another ETag",
       206,
       {{"ETag", Quoted(Md5Of("other"))}, {"Content-Range", right_range}},
       "came from another object"},
      {"no ETag", 206, {{"Content-Range", right_range}}, "came from another object"},
      {"another first byte",
       206,
       {{"ETag", etag}, {"Content-Range", "bytes 9000-39999/40000"}},
       "not from byte 10000 on"},
      {"an object of another size",
       206,
       {{"ETag", etag}, {"Content-Range", "bytes 10000-49999/50000"}},
       "of another size"},
      {"the whole object", 200, {{"ETag", etag}}, "with the whole object"},
  };
  for (const Case& c : cases) {
    Reset();
    std::unique_ptr<Client> client = MakeClient();
    ScriptedReply first = ScriptedReply::Status(
        200, {{"ETag", etag}, {"Content-Length", std::to_string(data.size())}}, data);
    first.break_after = 10000;
    script_->Add(first);
    // A 206 carries the true remainder even where its headers claim otherwise, so the refusal has
    // to come from the headers and not from the bytes.
    script_->Add(ScriptedReply::Status(c.status, c.headers, c.status == 200 ? data : rest));
    StringSink sink;
    GetObjectOutput out;
    Error err = client->GetObject({.Bucket = "bkt", .Key = "k"}, &sink, &out);
    EXPECT_NE(err.message().find(c.says), std::string::npos) << c.label << ": " << err.message();
    // Five attempts were allowed, so stopping at two requests is a decision: a reply that does not
    // fit ends the download.
    EXPECT_EQ(script_->sent().size(), 2u) << c.label << ": not sent again";
    EXPECT_TRUE(sink.data == data.substr(0, 10000))
        << c.label << ": the sink holds " << sink.data.size() << " bytes";
  }
}

TEST_F(ClientSendTest, ADamagedBodyIsFetchedAgainWhenTheSinkCanStartOver) {
  const std::string data = ObjectBytes(30000);
  std::string flipped = data;
  // One bit changes and the length stays the same, so only the digest can tell the two bodies
  // apart.
  flipped[12345] = static_cast<char>(flipped[12345] ^ 0x10);
  const std::string etag = Quoted(Md5Of(data));
  // Both digests appear without the ETag's quotes. An intact download expects an empty message in
  // the same comparison.
  const std::string bad_digest =
      fmt::format("BadDigest: the MD5 of the bytes received for bkt/k is {}, but its ETag says {}",
                  Md5Of(flipped), Md5Of(data));
  struct Case {
    const char* label;
    int damaged;       // replies with the flipped bit before intact ones
    bool restartable;  // the sink can start over
    std::string error;
    size_t sent;
  } cases[] = {
      {"once", 1, true, "", 2},
      {"every attempt", 9, true, bad_digest, 3},
      {"once, into a sink that cannot start over", 1, false, bad_digest, 1},
  };
  // The digest is known only after the last byte, when the sink already holds the damaged ones.
  // Fetching again thus needs a sink that can start over; the plain one gets BadDigest after a
  // single request. With nine damaged replies the three attempts run out first.
  for (const Case& c : cases) {
    Reset();
    std::unique_ptr<Client> client = MakeClient(3);
    for (int i = 0; i < c.damaged; ++i) {
      script_->Add(ScriptedReply::Status(200, {{"ETag", etag}}, flipped));
    }
    script_->Add(ScriptedReply::Status(200, {{"ETag", etag}}, data));
    RestartableSink restartable;
    StringSink plain;
    // The cast gives both arms of the conditional a common type, since the two pointer types
    // differ.
    BodySink* sink = c.restartable ? static_cast<BodySink*>(&restartable) : &plain;
    GetObjectOutput out;
    Error err = client->GetObject({.Bucket = "bkt", .Key = "k"}, sink, &out);
    EXPECT_EQ(err.message(), c.error) << c.label;
    EXPECT_EQ(script_->sent().size(), c.sent) << c.label;
    if (c.error.empty()) {
      EXPECT_TRUE(restartable.data == data) << c.label << ": intact";
      // One restart per damaged reply, and none after the intact one.
      EXPECT_EQ(restartable.restarts, c.damaged) << c.label;
    }
  }
}

// Without an ETag there is nothing to put in If-Match, so the client cannot show that a remainder
// belongs to the same object. It gives up after one request although the sink holds 1000 good
// bytes and a full reply is queued.
TEST_F(ClientSendTest, ABrokenDownloadWithoutAnETagIsNotPiecedTogether) {
  std::unique_ptr<Client> client = MakeClient();
  ScriptedReply reply = ScriptedReply::Status(200, {}, ObjectBytes(5000));
  reply.break_after = 1000;
  script_->Add(reply);
  script_->Add(ScriptedReply::Status(200, {}, ObjectBytes(5000)));
  StringSink sink;
  GetObjectOutput out;
  Error err = client->GetObject({.Bucket = "bkt", .Key = "k"}, &sink, &out);
  EXPECT_EQ(err.code(), "RequestError");
  EXPECT_EQ(script_->sent().size(), 1u);
}

// A copy can fail after the service has already sent status 200, so the body decides. An error
// document is treated by its code, and InternalError is sent again; an empty body is a failure at
// once, even with an attempt left.
TEST_F(ClientSendTest, AnErrorInsideA2xxReplyIsAFailure) {
  const std::string copied =
      "<CopyObjectResult><ETag>\"0123456789abcdef0123456789abcdef\"</ETag></CopyObjectResult>";
  struct Case {
    const char* label;
    std::vector<ScriptedReply> replies;
    bool ok;
    const char* code;  // of the failure, when it has one
    size_t sent;
  } cases[] = {
      {"once, then the document",
       {ScriptedReply::Status(200, {}, ErrorBody("InternalError")),
        ScriptedReply::Status(200, {}, copied)},
       true,
       "",
       2},
      {"every time",
       {ScriptedReply::Status(200, {}, ErrorBody("InternalError")),
        ScriptedReply::Status(200, {}, ErrorBody("InternalError"))},
       false,
       "InternalError",
       2},
      // An answer, not a passing failure: not sent again.
      {"a blank body where a document belongs", {ScriptedReply::Status(200)}, false, "", 1},
  };
  for (const Case& c : cases) {
    Reset();
    std::unique_ptr<Client> client = MakeClient(2);
    for (const ScriptedReply& r : c.replies) script_->Add(r);
    CopyObjectOutput out;
    Error err = client->CopyObject({.Bucket = "bkt", .Key = "k", .CopySource = "src/k"}, &out);
    EXPECT_EQ(script_->sent().size(), c.sent) << c.label;
    EXPECT_EQ(err.ok(), c.ok) << c.label << ": " << err.message();
    // The blank-body case names no code, so only its failure and its count of requests are
    // checked.
    if (*c.code != '\0') {
      EXPECT_EQ(err.code(), c.code) << c.label;
    }
  }
}

TEST_F(ClientSendTest, DeleteObjectsSendsItsKeysWithTheirDigest) {
  std::unique_ptr<Client> client = MakeClient();
  // The reply reports one key deleted and one refused.
  script_->Add(ScriptedReply::Status(
      200, {},
      "<DeleteResult><Deleted><Key>a&lt;1</Key></Deleted><Error><Key>cr\r</Key>"
      "<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>"));
  DeleteObjectsOutput out;
  // The keys hold characters with a meaning in XML. A raw carriage return would be read back by a
  // parser as a line feed and name another key, so control characters must go out as numeric
  // references.
  Error err = client->DeleteObjects({.Bucket = "bkt", .Keys = {"a<1", "cr\r", "&>\n\t\"'"}}, &out);
  // A key the service refuses is not a failure of the call. The caller has to look through
  // out.Errors even when no error is returned.
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(script_->sent().size(), 1u);
  const SentRequest sent = script_->sent()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://127.0.0.1:9/bkt?delete=");
  EXPECT_EQ(sent.body,
            "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>a&lt;1</Key>"
            "</Object><Object><Key>cr&#13;</Key></Object><Object><Key>&amp;&gt;&#10;&#9;\"'"
            "</Key></Object></Delete>");
  // The digest is of the bytes sent, computed here independently.
  EXPECT_EQ(sent.Header("Content-MD5"), Base64Encode(HexDecode(Md5Of(sent.body))));
  ASSERT_EQ(out.Deleted.size(), 1u);
  // The key comes back unescaped, in the form the caller passed in, so the two can be matched.
  EXPECT_EQ(out.Deleted[0].Key, "a<1");
  ASSERT_EQ(out.Errors.size(), 1u);
  EXPECT_EQ(out.Errors[0].Code, "AccessDenied");
}

TEST_F(ClientSendTest, DeleteObjectsFailuresAndRefusals) {
  const std::string done = "<DeleteResult><Deleted><Key>k</Key></Deleted></DeleteResult>";
  // A 501 or 405 says that the service has no batch delete. It is not sent again, and
  // IsBatchDeleteMissing recognises it by status even without a body; a passing 500 must not
  // trigger that fallback.
  struct Case {
    const char* label;
    std::vector<ScriptedReply> replies;
    bool ok;
    bool missing;  // IsBatchDeleteMissing: the caller falls back to DeleteObject
    size_t sent;
  } cases[] = {
      {"a 500, then the result",
       {ServiceFailure(500, "InternalError"), ScriptedReply::Status(200, {}, done)},
       true,
       false,
       2},
      {"a 500 every time",
       {ServiceFailure(500, "InternalError"), ServiceFailure(500, "InternalError")},
       false,
       false,
       2},
      {"not implemented", {ServiceFailure(501, "NotImplemented")}, false, true, 1},
      {"a 501 without a body", {ScriptedReply::Status(501)}, false, true, 1},
      {"a method not allowed", {ServiceFailure(405, "MethodNotAllowed")}, false, true, 1},
      {"an error document with 200",
       {ScriptedReply::Status(200, {}, ErrorBody("InternalError")),
        ScriptedReply::Status(200, {}, done)},
       true,
       false,
       2},
  };
  for (const Case& c : cases) {
    Reset();
    // Two attempts: enough for a failure followed by the result, and used up by a 500 every time.
    std::unique_ptr<Client> client = MakeClient(2);
    for (const ScriptedReply& r : c.replies) script_->Add(r);
    DeleteObjectsOutput out;
    Error err = client->DeleteObjects({.Bucket = "bkt", .Keys = {"k", "l"}}, &out);
    EXPECT_EQ(err.ok(), c.ok) << c.label << ": " << err.message();
    EXPECT_EQ(IsBatchDeleteMissing(err), c.missing) << c.label << ": " << err.message();
    EXPECT_EQ(script_->sent().size(), c.sent) << c.label;
  }
  // Refused before any request: no keys, too many, a key XML cannot carry.
  Reset();
  std::unique_ptr<Client> client = MakeClient();
  DeleteObjectsOutput out;
  EXPECT_TRUE(client->DeleteObjects({.Bucket = "bkt"}, &out));
  // One key above the limit, the smallest batch that is too large.
  EXPECT_TRUE(client->DeleteObjects(
      {.Bucket = "bkt", .Keys = std::vector<std::string>(kMaxDeleteObjectsKeys + 1, "k")}, &out));
  // XML 1.0 has no way to write this control character, not even as a numeric reference, so the
  // key cannot be sent in a batch.
  EXPECT_TRUE(client->DeleteObjects({.Bucket = "bkt", .Keys = {"bell\x07"}}, &out));
  EXPECT_TRUE(script_->sent().empty());
}

TEST_F(ClientSendTest, AThrottledRunSpacesTheRequestsOfEveryConnection) {
  std::unique_ptr<Client> client = MakeClient();
  // The second connection comes from the client itself, not from MakeClient, and has to keep the
  // same pace as the first.
  std::unique_ptr<Api> other = client->NewConnection();
  Api* connections[] = {client.get(), other.get()};
  auto head = [](Api& api) {
    HeadObjectOutput out;
    return api.HeadObject({.Bucket = "bkt", .Key = "k"}, &out);
  };
  // Ten requests admitted at once, then one refused.
  for (int i = 0; i < 10; ++i) script_->Add(ScriptedReply::Status(200));
  script_->Add(ServiceFailure(503, "SlowDown"));
  // Seven successes: one for the retry of the refused request and six for the calls after it. That
  // makes 10 + 1 + 7 = 18 requests.
  for (int i = 0; i < 7; ++i) script_->Add(ScriptedReply::Status(200));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(head(*connections[i % 2]));
  ASSERT_EQ(starts_.size(), 10u);
  // No sleep and no reply has moved the clock yet, so all ten starts are equal: nothing is held
  // back until the service first refuses.
  for (const Clock::time_point t : starts_) EXPECT_EQ(t, starts_[0]) << "unpaced before";
  EXPECT_FALSE(head(*client));  // refused once, then admitted
  // The calls alternate between the connections, so even gaps across the whole list show one
  // shared pace and not one for each connection.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(head(*connections[i % 2]));
  ASSERT_EQ(starts_.size(), 18u);
  // The service admitted 10 requests in its first tenth of a second (100 a
  // second); the run goes on at 90 a second, on both connections.
  for (size_t i = 12; i < starts_.size(); ++i) {
    // Index 10 is the refused request and 11 its retry, so the first gap checked is from 11 to 12.
    // At 90 a second each gap is 1000 / 90, about 11.1 ms, which lies between the two bounds.
    const auto gap = starts_[i] - starts_[i - 1];
    EXPECT_GE(gap, milliseconds(11)) << "request " << i;
    EXPECT_LT(gap, milliseconds(12)) << "request " << i;
  }
}

// What an object's writer sets goes on the wire under S3's header names,
// the customer key on every request that reads or writes the object.
TEST_F(ClientSendTest, ObjectHeadersAndCustomerKeysGoOnEveryRequestOfTheObject) {
  const std::string key = "k3Y";
  const std::string md5 = "bWQ1";
  // The key and its digest are expected on the wire exactly as the caller set them.
  const HttpHeaders customer = {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                                {"x-amz-server-side-encryption-customer-key", key},
                                {"x-amz-server-side-encryption-customer-key-MD5", md5}};
  // The headers expected only from requests that create an object. The metadata value with a
  // non-ASCII letter must arrive as an RFC 2047 encoded word, while plain ASCII text goes as it
  // is.
  const HttpHeaders written = {{"Cache-Control", "max-age=60"},
                               {"Content-Disposition", "inline"},
                               {"Content-Encoding", "gzip"},
                               {"Content-Language", "fr"},
                               {"x-amz-storage-class", "STANDARD_IA"},
                               {"x-amz-tagging", "a=b%20c"},
                               {"x-amz-acl", "public-read"},
                               {"x-amz-server-side-encryption", "aws:kms"},
                               {"x-amz-server-side-encryption-aws-kms-key-id", "kms-1"},
                               {"x-amz-meta-plain", "deep blue"},
                               {"x-amz-meta-word", "=?UTF-8?B?Y2Fmw6k=?="}};
  const std::string created =
      "<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>";
  // writes marks the requests that set the writer's fields; for the others the same headers must
  // be absent.
  struct Case {
    const char* label;
    std::function<Error(Client&)> send;
    ScriptedReply reply;
    bool writes;
  };
  // The lambda is generic because the inputs of PutObject and CreateMultipartUpload are separate
  // types that share these field names.
  const auto set = [&](auto* in) {
    in->CacheControl = "max-age=60";
    in->ContentDisposition = "inline";
    in->ContentEncoding = "gzip";
    in->ContentLanguage = "fr";
    in->StorageClass = "STANDARD_IA";
    in->Tagging = "a=b%20c";
    in->ACL = "public-read";
    in->ServerSideEncryption = "aws:kms";
    in->SSEKMSKeyId = "kms-1";
    in->Metadata = {{"plain", "deep blue"}, {"word", "caf\xc3\xa9"}};
  };
  // Used for all five inputs, since the service needs the customer key again for each request that
  // touches the object's data or its head.
  const auto keyed = [&](auto* in) {
    in->SSECustomerAlgorithm = "AES256";
    in->SSECustomerKey = key;
    in->SSECustomerKeyMD5 = md5;
  };
  // Shared by the PutObject and UploadPart cases, which capture it by reference, so it has to
  // outlive the loop that runs them.
  StringBody body("bytes");
  const std::vector<Case> cases = {
      {"PutObject",
       [&](Client& c) {
         PutObjectInput in{.Bucket = "b", .Key = "k", .Body = &body};
         set(&in);
         keyed(&in);
         PutObjectOutput out;
         return c.PutObject(in, &out);
       },
       ScriptedReply::Status(200, {{"ETag", Quoted(Md5Of("bytes"))}}), true},
      {"CreateMultipartUpload",
       [&](Client& c) {
         CreateMultipartUploadInput in{.Bucket = "b", .Key = "k"};
         set(&in);
         keyed(&in);
         CreateMultipartUploadOutput out;
         return c.CreateMultipartUpload(in, &out);
       },
       ScriptedReply::Status(200, {}, created), true},
      {"UploadPart",
       [&](Client& c) {
         // A part carries the customer key but no metadata or storage class: those were settled
         // when the upload was created.
         UploadPartInput in{
             .Bucket = "b", .Key = "k", .UploadId = "u1", .PartNumber = 1, .Body = &body};
         keyed(&in);
         UploadPartOutput out;
         return c.UploadPart(in, &out);
       },
       ScriptedReply::Status(200, {{"ETag", Quoted(Md5Of("bytes"))}}), false},
      {"HeadObject",
       [&](Client& c) {
         HeadObjectInput in{.Bucket = "b", .Key = "k"};
         keyed(&in);
         HeadObjectOutput out;
         return c.HeadObject(in, &out);
       },
       ScriptedReply::Status(200), false},
      {"GetObject with a range",
       [&](Client& c) {
         // Two bytes of five are asked for, and the scripted 206 answers with "by" and a matching
         // Content-Range.
         GetObjectInput in{.Bucket = "b", .Key = "k", .Range = "bytes=0-1"};
         keyed(&in);
         StringSink sink;
         GetObjectOutput out;
         return c.GetObject(in, &sink, &out);
       },
       ScriptedReply::Status(206, {{"Content-Range", "bytes 0-1/5"}}, "by"), false},
  };
  for (const Case& c : cases) {
    Reset();
    auto client = MakeClient();
    script_->Add(c.reply);
    ASSERT_FALSE(c.send(*client)) << c.label;
    ASSERT_EQ(script_->sent().size(), 1u) << c.label;
    const SentRequest sent = script_->sent()[0];
    for (const auto& [name, value] : customer) {
      EXPECT_EQ(sent.Header(name), value) << c.label << " " << name;
    }
    for (const auto& [name, value] : written) {
      // An absent header reads as "", so for requests that do not write, this checks that none of
      // the writer's headers slipped in.
      EXPECT_EQ(sent.Header(name), c.writes ? value : "") << c.label << " " << name;
    }
  }
}

// A copy names both keys: its own and its source's; the directives say
// whether the source's metadata and tags are kept.
TEST_F(ClientSendTest, CopiesCarryBothKeysAndTheirDirectives) {
  auto client = MakeClient();
  script_->Add(
      ScriptedReply::Status(200, {}, "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>"));
  CopyObjectInput in{.Bucket = "b", .Key = "k", .CopySource = "/src/k"};
  in.MetadataDirective = "REPLACE";
  in.TaggingDirective = "REPLACE";
  in.Tagging = "t=1";
  // The two sides get different values, so a source key sent under the destination's header name,
  // or the reverse, would fail the checks below.
  in.SSECustomerAlgorithm = "AES256";
  in.SSECustomerKey = "dest";
  in.SSECustomerKeyMD5 = "dest-md5";
  in.CopySourceSSECustomerAlgorithm = "AES256";
  in.CopySourceSSECustomerKey = "source";
  in.CopySourceSSECustomerKeyMD5 = "source-md5";
  CopyObjectOutput out;
  ASSERT_FALSE(client->CopyObject(in, &out));
  const SentRequest sent = script_->sent().at(0);
  EXPECT_EQ(sent.Header("x-amz-metadata-directive"), "REPLACE");
  EXPECT_EQ(sent.Header("x-amz-tagging-directive"), "REPLACE");
  EXPECT_EQ(sent.Header("x-amz-tagging"), "t=1");
  EXPECT_EQ(sent.Header("x-amz-server-side-encryption-customer-key"), "dest");
  EXPECT_EQ(sent.Header("x-amz-copy-source-server-side-encryption-customer-key"), "source");
  EXPECT_EQ(sent.Header("x-amz-copy-source-server-side-encryption-customer-key-MD5"), "source-md5");
  // The failure lines show the request, never the keys.
  const std::string line = GoString(in);
  // The closing quote is part of the search, so it matches only a value ending in dest. The digest
  // dest-md5 does not count as a leak of the key.
  EXPECT_EQ(line.find("dest\""), std::string::npos) << line;
  EXPECT_EQ(line.find("source\""), std::string::npos) << line;
  // The field must still be named with its value replaced, so that a reader can tell a key was
  // set.
  EXPECT_NE(line.find("SSECustomerKey: \"*** Sensitive Information Redacted ***\""),
            std::string::npos)
      << line;
}

// Where the ETag is no digest (a KMS or customer key), a whole reply's
// Content-MD5 is checked instead; a damaged body is fetched again.
TEST_F(ClientSendTest, AnEncryptedObjectIsCheckedByItsContentMd5) {
  const std::string data = "the bytes of an encrypted object";
  // Content-MD5 is the Base64 of the 16 raw digest bytes and not of their hex text, hence the
  // decoding first.
  const std::string right = Base64Encode(HexDecode(Md5Of(data)));
  // A well-formed digest of different bytes, so the failure comes from comparing and not from
  // parsing.
  const std::string wrong = Base64Encode(HexDecode(Md5Of("other bytes")));
  struct Case {
    const char* label;
    HttpHeaders headers;
    bool fails;
  } cases[] = {
      {"kms, right", {{"x-amz-server-side-encryption", "aws:kms"}, {"Content-MD5", right}}, false},
      {"kms, wrong", {{"x-amz-server-side-encryption", "aws:kms"}, {"Content-MD5", wrong}}, true},
      {"customer key, wrong",
       {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}, {"Content-MD5", wrong}},
       true},
      {"kms, none given", {{"x-amz-server-side-encryption", "aws:kms"}}, false},
  };
  for (const Case& c : cases) {
    Reset();
    auto client = MakeClient(/*max_attempts=*/2);
    HttpHeaders headers = c.headers;
    // This ETag matches no digest. The cases expected to pass show that it is not compared with
    // the body once the encryption headers are there.
    headers.emplace_back("ETag", "\"not-a-digest-of-the-bytes\"");
    // Both replies are alike, so in a failing case the second fetch is wrong too and the two
    // attempts end in BadDigest. A passing case stops at the first reply, and so does the one
    // without a Content-MD5, which has nothing to compare.
    for (int i = 0; i < 2; ++i) script_->Add(ScriptedReply::Status(200, headers, data));
    // A sink that can start over is needed for the second fetch; a plain one would end the failing
    // cases after one request.
    RestartableSink sink;
    GetObjectOutput out;
    Error err = client->GetObject({.Bucket = "b", .Key = "k"}, &sink, &out);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.label << " " << err.message();
    EXPECT_EQ(script_->sent().size(), c.fails ? 2u : 1u) << c.label;
    if (c.fails) {
      EXPECT_EQ(err.code(), "BadDigest") << c.label;
    }
  }
}

}  // namespace
}  // namespace lumo::s3
