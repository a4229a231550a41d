// Tests of the S3 client against the local test service on 127.0.0.1.
#include "platform/s3/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/s3/crypto.h"
#include "platform/s3/debug_dump.h"
#include "platform/s3/signer.h"
#include "platform/transfer_meter.h"

namespace lumo::s3 {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccessKey = "AKIDLUMOTEST";
constexpr const char* kSecretKey = "lumo-test-secret-key";
constexpr const char* kSessionToken = "session-token-for-the-dump-test";

// The test service process: started once for the suite, always stopped.
class TestService {
 public:
  // Starts the server and waits (bounded) for its port line; "" or an error text.
  std::string Start() {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    const std::string script = std::string(LUMO_SOURCE_DIR) + "/tests/server/lumo_server.py";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test binary
      if (getppid() != parent) _exit(1);
      dup2(out[1], 1);
      dup2(in[0], 0);
      execlp("python3", "python3", script.c_str(), "--port", "0", "--exit-on-stdin-eof",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];  // the server also exits when this closes
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const std::string prefix = "LUMO_SERVER_PORT=";
    if (!text.starts_with(prefix)) return "no port line from the server: " + text;
    port_ = std::atoi(text.c_str() + prefix.size());
    return "";
  }

  // Closes the server's stdin, then escalates to SIGTERM and SIGKILL of its
  // process group when it has not exited after a few seconds.
  void Stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    const auto start = Clock::now();
    int signal_sent = 0;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      const auto waited = Clock::now() - start;
      if (signal_sent == 0 && waited > std::chrono::seconds(3)) {
        kill(-pid_, SIGTERM);
        signal_sent = SIGTERM;
      } else if (signal_sent == SIGTERM && waited > std::chrono::seconds(6)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A BodySink that keeps the body and counts the pieces it came in; it fails
// once it holds more than fail_after bytes.
class StringSink : public BodySink {
 public:
  Error Write(std::string_view chunk) override {
    data.append(chunk);
    ++chunks;
    if (data.size() > fail_after) return failure;
    return Error();
  }
  std::string data;
  int chunks = 0;
  size_t fail_after = SIZE_MAX;
  Error failure = Error::WithCode("sink is full", "SinkFull", 0);
};

// "Name=Host" of each Regions element of a reply ("-" for a missing one).
struct RegionsReply : XmlDecodable {
  Error DecodeXml(const XmlElement& root) override {
    for (const XmlElement& r : root.Children("Regions")) {
      regions.push_back(r.ChildText("Name").value_or("-") + "=" +
                        r.ChildText("Host").value_or("-"));
    }
    return Error();
  }
  std::vector<std::string> regions;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new TestService();
    start_error_ = service_->Start();
  }
  static void TearDownTestSuite() {
    service_->Stop();
    delete service_;
  }

  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    json reply;
    // The server may take a moment to answer after printing its port.
    for (int i = 0; i < 100; ++i) {
      reply = Control("POST", "reset", R"({"wipe": true})");
      if (!reply.is_discarded()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  }

  // A control request; its JSON reply, or a discarded value on failure.
  static json Control(const std::string& method, const std::string& name,
                      const std::string& body = "") {
    CURL* c = curl_easy_init();
    std::string url = service_->Endpoint() + "/__lumo/" + name;
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return json::parse("", nullptr, false);
    return json::parse(out, nullptr, false);
  }
  static json Requests() { return Control("GET", "requests"); }
  static void Fault(const json& fault) {
    ASSERT_EQ(Control("POST", "fault", fault.dump()).value("ok", false), true) << fault.dump();
  }

  static ClientSettings Settings(bool session_token = false) {
    ClientSettings s;
    s.endpoint = service_->Endpoint();
    s.region = "cn-east-1";
    s.credentials_file = "/nonexistent/credentials";
    s.getenv = [session_token](const char* name) -> std::optional<std::string> {
      const std::string n = name;
      if (n == "AWS_ACCESS_KEY_ID") return kAccessKey;
      if (n == "AWS_SECRET_ACCESS_KEY") return kSecretKey;
      if (n == "AWS_SESSION_TOKEN" && session_token) return kSessionToken;
      return std::nullopt;
    };
    s.connect_timeout_ms = 5000;
    s.stall_timeout_s = 20;
    // One retry, so that the requests of a fault can be counted.
    s.max_attempts = 2;
    return s;
  }

  void MakeBucket(Client& client, const std::string& bucket) {
    CreateBucketOutput out;
    Error err = client.CreateBucket({.Bucket = bucket}, {}, &out);
    ASSERT_FALSE(err) << err.message();
  }

  void Put(Client& client, const std::string& bucket, const std::string& key,
           const std::string& data) {
    StringBody body(data);
    PutObjectOutput out;
    Error err = client.PutObject({.Bucket = bucket, .Key = key, .Body = &body}, &out);
    ASSERT_FALSE(err) << key << ": " << err.message();
  }

  std::string Get(Client& client, const std::string& bucket, const std::string& key) {
    StringSink sink;
    GetObjectOutput out;
    Error err = client.GetObject({.Bucket = bucket, .Key = key}, &sink, &out);
    EXPECT_FALSE(err) << key << ": " << err.message();
    return sink.data;
  }

  static TestService* service_;
  static std::string start_error_;
};

TestService* ClientTest::service_ = nullptr;
std::string ClientTest::start_error_;

TEST_F(ClientTest, BucketOperations) {
  Client client(Settings());
  CreateBucketOutput created;
  Error err = client.CreateBucket({.Bucket = "ops"},
                                  {.extra_headers = {{"X-Amz-Storage-Class", "line"}}}, &created);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(created.meta.status_code, 200);
  json log = Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PUT");
  EXPECT_EQ(log[0]["path"], "/ops");
  EXPECT_EQ(log[0]["headers"].value("x-amz-storage-class", ""), "line");

  HeadBucketOutput head;
  err = client.HeadBucket({.Bucket = "ops"}, &head);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(head.meta.Header("x-amz-region"), "cn-east-1");
  EXPECT_EQ(head.meta.Header("X-AMZ-STORAGE-CLASS"), "line");

  ListBucketsOutput buckets;
  err = client.ListBuckets({}, &buckets);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(buckets.Buckets.size(), 1u);
  EXPECT_EQ(buckets.Buckets[0].Name, "ops");
  EXPECT_TRUE(buckets.Buckets[0].CreationDate);

  DeleteBucketOutput deleted;
  err = client.DeleteBucket({.Bucket = "ops"}, &deleted);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(deleted.meta.status_code, 204);

  // HEAD replies have no body: the code comes from the status.
  err = client.HeadBucket({.Bucket = "ops"}, &head);
  EXPECT_EQ(err.code(), "NotFound");
  EXPECT_EQ(err.status(), 404);
  EXPECT_EQ(head.meta.status_code, 404);
  EXPECT_FALSE(head.meta.request_id.empty());
  EXPECT_EQ(err.message(),
            "NotFound: Not Found (status code 404, request id " + head.meta.request_id + ")");
}

TEST_F(ClientTest, ObjectOperations) {
  Client client(Settings());
  MakeBucket(client, "obj");
  StringBody body("hello world!");
  PutObjectOutput put;
  Error err = client.PutObject(
      {.Bucket = "obj", .Key = "hello.txt", .Body = &body, .ContentType = "text/plain"}, &put);
  ASSERT_FALSE(err) << err.message();
  const std::string etag = "\"fc3ff98e8c6a0d3087d515c0473f8677\"";  // MD5 of the body
  EXPECT_EQ(put.ETag, etag);
  Put(client, "obj", "d/x", "");

  HeadObjectOutput head;
  err = client.HeadObject({.Bucket = "obj", .Key = "hello.txt"}, &head);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(head.ContentLength, 12);
  EXPECT_EQ(head.ContentType, "text/plain");
  EXPECT_EQ(head.ETag, etag);
  EXPECT_TRUE(head.LastModified);

  EXPECT_EQ(Get(client, "obj", "hello.txt"), "hello world!");

  ListObjectsOutput list;
  ListObjectsInput list_in{
      .Bucket = "obj", .Delimiter = "/", .Marker = "", .Prefix = "", .MaxKeys = 100};
  err = client.ListObjects(list_in, &list);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Requests().back()["query"],
            "delimiter=%2F&encoding-type=url&marker=&max-keys=100&prefix=");
  ASSERT_EQ(list.CommonPrefixes.size(), 1u);
  EXPECT_EQ(list.CommonPrefixes[0].Prefix, "d/");
  ASSERT_EQ(list.Contents.size(), 1u);
  EXPECT_EQ(list.Contents[0].Key, "hello.txt");
  EXPECT_EQ(list.Contents[0].ETag, etag);
  EXPECT_EQ(list.Contents[0].Size, 12);
  EXPECT_EQ(list.IsTruncated, false);

  CopyObjectOutput copy;
  err = client.CopyObject({.Bucket = "obj", .Key = "copy.txt", .CopySource = "/obj/hello.txt"},
                          &copy);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Requests().back()["headers"].value("x-amz-copy-source", ""), "/obj/hello.txt");
  ASSERT_TRUE(copy.CopyObjectResult);
  EXPECT_EQ(copy.CopyObjectResult->ETag, etag);
  EXPECT_EQ(Get(client, "obj", "copy.txt"), "hello world!");

  DeleteObjectOutput deleted;
  err = client.DeleteObject({.Bucket = "obj", .Key = "copy.txt"}, &deleted);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(deleted.meta.status_code, 204);

  // XML error bodies give the service's code and message.
  StringSink sink;
  GetObjectOutput got;
  err = client.GetObject({.Bucket = "obj", .Key = "copy.txt"}, &sink, &got);
  EXPECT_EQ(err.code(), "NoSuchKey");
  EXPECT_EQ(err.status(), 404);
  EXPECT_EQ(err.message(),
            "NoSuchKey: The specified key does not exist. (status code 404, "
            "request id " +
                got.meta.request_id + ")");
  EXPECT_EQ(sink.data, "") << "an error body never reaches the sink";
  HeadObjectOutput missing;
  EXPECT_EQ(client.HeadObject({.Bucket = "obj", .Key = "copy.txt"}, &missing).code(), "NotFound");
  DeleteBucketOutput bucket_deleted;
  err = client.DeleteBucket({.Bucket = "obj"}, &bucket_deleted);
  EXPECT_EQ(err.code(), "BucketNotEmpty");
  EXPECT_EQ(err.status(), 409);
}

TEST_F(ClientTest, ServiceSubresource) {
  Client client(Settings());
  ASSERT_EQ(Control("POST", "regions", R"([{"name": "r1", "host": "h1"}, {"name": "r2"}])")
                .value("ok", false),
            true);
  RegionsReply regions;
  ResponseMeta meta;
  Error err = client.GetServiceSubresource({{"globalConfig", ""}}, &regions, &meta);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(regions.regions, (std::vector<std::string>{"r1=h1", "r2=-"}));
  EXPECT_EQ(meta.status_code, 200);
  EXPECT_EQ(Requests().back()["path"], "/");
  EXPECT_EQ(Requests().back()["query"], "globalConfig=");

  ASSERT_EQ(Control("POST", "stats", R"({"xml": "<StatsLineResult><Storage>"})").value("ok", false),
            true);
  err = client.GetServiceSubresource({{"stats", "true"}, {"line", "true"}}, &regions, &meta);
  EXPECT_EQ(err.code(), "SerializationError") << err.message();
  EXPECT_EQ(err.status(), 200);

  // A 2xx reply with no document, or with an <Error> document, is no answer.
  for (const char* xml : {"", "<Error><Code>InternalError</Code><Message>m</Message></Error>"}) {
    ASSERT_EQ(Control("POST", "stats", json{{"xml", xml}}.dump()).value("ok", false), true);
    RegionsReply none;
    err = client.GetServiceSubresource({{"stats", "true"}}, &none, &meta);
    EXPECT_TRUE(err) << xml;
    EXPECT_TRUE(none.regions.empty()) << xml;
  }

  Fault({{"path", "^/$"}, {"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"}});
  RegionsReply untouched;
  err = client.GetServiceSubresource({{"globalConfig", ""}}, &untouched, &meta);
  EXPECT_EQ(err.code(), "AccessDenied");
  EXPECT_EQ(meta.status_code, 403);
  EXPECT_TRUE(untouched.regions.empty());
}

TEST_F(ClientTest, RetriesOnceThenFails) {
  struct Case {
    const char* label;
    int status;
    const char* code;
    int count;
    bool no_body;
    const char* want_code;  // "" = success
    size_t want_attempts;
  } cases[] = {
      {"500 once", 500, "InternalError", 1, false, "", 2},
      {"500 twice", 500, "InternalError", 2, false, "InternalError", 2},
      {"SlowDown once", 503, "SlowDown", 1, false, "", 2},
      {"429 without body twice", 429, "", 2, true, "TooManyRequests", 2},
      {"Throttling with 400 twice", 400, "Throttling", 2, false, "Throttling", 2},
      {"403 is not retried", 403, "AccessDenied", 1, false, "AccessDenied", 1},
  };
  Client client(Settings());
  MakeBucket(client, "retry");
  const std::string data(size_t{100} * 1024, 'r');
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(n++);
    ASSERT_EQ(Control("POST", "clear-requests").value("ok", false), true);
    Fault({{"method", "PUT"},
           {"path", "^/retry/" + key + "$"},
           {"status", c.status},
           {"code", c.code},
           {"count", c.count},
           {"no_body", c.no_body}});
    StringBody body(data);
    PutObjectOutput out;
    Error err = client.PutObject({.Bucket = "retry", .Key = key, .Body = &body}, &out);
    EXPECT_EQ(err.code(), c.want_code) << c.label << ": " << err.message();
    json log = Requests();
    ASSERT_EQ(log.size(), c.want_attempts) << c.label;
    for (const auto& attempt : log) {
      EXPECT_EQ(attempt["body_size"], data.size()) << c.label;
    }
    if (!err) {
      EXPECT_EQ(Get(client, "retry", key), data) << c.label;
    }
  }
}

TEST_F(ClientTest, CopyErrorInsideOkReply) {
  Client client(Settings());
  MakeBucket(client, "copies");
  Put(client, "copies", "src", "copied");
  struct Case {
    int count;
    const char* want_code;
  } cases[] = {{1, ""}, {2, "InternalError"}};
  for (const auto& c : cases) {
    Fault({{"method", "PUT"}, {"path", "^/copies/dst$"}, {"status", 200}, {"count", c.count}});
    CopyObjectOutput out;
    Error err =
        client.CopyObject({.Bucket = "copies", .Key = "dst", .CopySource = "/copies/src"}, &out);
    EXPECT_EQ(err.code(), c.want_code) << c.count;
    if (err) {
      EXPECT_EQ(err.status(), 200);
      EXPECT_FALSE(out.CopyObjectResult);
    } else {
      EXPECT_TRUE(out.CopyObjectResult);
    }
  }
}

std::string Md5Hex(std::string_view data) {
  Md5Stream md5;
  md5.Update(data);
  return md5.FinishHex();
}

// A multipart upload put together from sent parts and from ranges of an
// object, an aborted one, and conditional reads: against the service, whose
// parts (but the last) must be at least 5 MiB.
TEST_F(ClientTest, MultipartUploadsAndConditions) {
  Client client(Settings());
  MakeBucket(client, "parts");
  const std::string first(5 << 20, 'a');
  const std::string second = "the last part may be short";

  CreateMultipartUploadOutput created;
  Error err = client.CreateMultipartUpload(
      {.Bucket = "parts", .Key = "whole", .ContentType = "text/plain"}, &created);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(created.UploadId);
  CompleteMultipartUploadInput complete{
      .Bucket = "parts", .Key = "whole", .UploadId = *created.UploadId};
  // Sent out of order, as parts in flight finish.
  for (int number : {2, 1}) {
    StringBody body(number == 1 ? first : second);
    UploadPartOutput part;
    err = client.UploadPart({.Bucket = "parts",
                             .Key = "whole",
                             .UploadId = *created.UploadId,
                             .PartNumber = number,
                             .Body = &body},
                            &part);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(part.ETag);
    EXPECT_EQ(*part.ETag, "\"" + Md5Hex(number == 1 ? first : second) + "\"");
    complete.Parts.insert(number == 1 ? complete.Parts.begin() : complete.Parts.end(),
                          {.PartNumber = number, .ETag = *part.ETag});
  }
  CompleteMultipartUploadOutput done;
  err = client.CompleteMultipartUpload(complete, &done);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(done.ETag);
  EXPECT_TRUE(done.ETag->ends_with("-2\"")) << *done.ETag;
  EXPECT_EQ(Get(client, "parts", "whole"), first + second);

  // A copy of it from two ranges of the source, the first one conditional.
  CreateMultipartUploadOutput copy;
  ASSERT_FALSE(client.CreateMultipartUpload({.Bucket = "parts", .Key = "copy"}, &copy));
  CompleteMultipartUploadInput copy_complete{
      .Bucket = "parts", .Key = "copy", .UploadId = *copy.UploadId};
  const std::string ranges[] = {
      fmt::format("bytes=0-{}", first.size() - 1),
      fmt::format("bytes={}-{}", first.size(), first.size() + second.size() - 1)};
  for (int number = 1; number <= 2; ++number) {
    UploadPartCopyOutput part;
    err = client.UploadPartCopy({.Bucket = "parts",
                                 .Key = "copy",
                                 .UploadId = *copy.UploadId,
                                 .PartNumber = number,
                                 .CopySource = "/parts/whole",
                                 .CopySourceIfMatch = *done.ETag,
                                 .CopySourceRange = ranges[number - 1]},
                                &part);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(part.ETag);
    copy_complete.Parts.push_back({.PartNumber = number, .ETag = *part.ETag});
  }
  ASSERT_FALSE(client.CompleteMultipartUpload(copy_complete, &done));
  EXPECT_EQ(Get(client, "parts", "copy"), first + second);

  // Reads on the condition of an ETag.
  StringSink sink;
  GetObjectOutput got;
  err = client.GetObject({.Bucket = "parts", .Key = "copy", .IfMatch = "\"not-its-etag\""}, &sink,
                         &got);
  EXPECT_EQ(err.status(), 412) << err.message();
  EXPECT_EQ(sink.data, "");
  err = client.GetObject(
      {.Bucket = "parts", .Key = "copy", .IfMatch = *done.ETag, .Range = "bytes=0-2"}, &sink, &got);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(sink.data, "aaa");

  // An aborted upload takes its parts with it.
  CreateMultipartUploadOutput dropped;
  ASSERT_FALSE(client.CreateMultipartUpload({.Bucket = "parts", .Key = "dropped"}, &dropped));
  AbortMultipartUploadOutput aborted;
  err = client.AbortMultipartUpload(
      {.Bucket = "parts", .Key = "dropped", .UploadId = *dropped.UploadId}, &aborted);
  EXPECT_FALSE(err) << err.message();
  StringBody late("late");
  UploadPartOutput part;
  err = client.UploadPart({.Bucket = "parts",
                           .Key = "dropped",
                           .UploadId = *dropped.UploadId,
                           .PartNumber = 1,
                           .Body = &late},
                          &part);
  EXPECT_EQ(err.code(), "NoSuchUpload") << err.message();
}

// Bodies damaged in transit fail their MD5 check, naming the object and both
// digests: a sent body (whole or a part) whose stored ETag differs, a whole
// received body that differs from its ETag. A range is not checked.
TEST_F(ClientTest, CorruptedBodiesFailTheirDigest) {
  Client client(Settings());
  MakeBucket(client, "sums");
  const std::string data = "bytes that must arrive as they left";
  const std::string sent_md5 = Md5Hex(data);
  std::string damaged = data;
  damaged[0] = static_cast<char>(damaged[0] ^ 0xFF);

  // The body carries its MD5, so the service refuses it damaged, and the
  // refusal is sent again from the start of the body.
  Fault({{"method", "PUT"}, {"path", "^/sums/k$"}, {"corrupt", true}});
  StringBody body(data);
  PutObjectOutput put;
  Error err = client.PutObject({.Bucket = "sums", .Key = "k", .Body = &body}, &put);
  EXPECT_FALSE(err) << err.message();
  json puts = json::array();
  for (const json& r : Requests()) {
    if (r["method"] == "PUT" && r["path"] == "/sums/k") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["status"], 400);
  EXPECT_EQ(puts[1]["status"], 200);
  EXPECT_EQ(puts[1]["headers"].value("content-md5", ""),
            puts[0]["headers"].value("content-md5", ""));
  EXPECT_EQ(put.ETag, "\"" + sent_md5 + "\"");
  // A service that does not check it stores the damage, and the ETag tells.
  Fault(
      {{"method", "PUT"}, {"path", "^/sums/k$"}, {"corrupt", true}, {"ignore_content_md5", true}});
  err = client.PutObject({.Bucket = "sums", .Key = "k", .Body = &body}, &put);
  EXPECT_EQ(err.code(), "BadDigest");
  EXPECT_EQ(err.message(), "BadDigest: the MD5 of the bytes sent for sums/k is " + sent_md5 +
                               ", but its ETag says " + Md5Hex(damaged));

  Put(client, "sums", "k", data);
  Fault({{"method", "GET"}, {"path", "^/sums/k$"}, {"corrupt", true}, {"count", 2}});
  StringSink sink;
  GetObjectOutput got;
  err = client.GetObject({.Bucket = "sums", .Key = "k"}, &sink, &got);
  EXPECT_EQ(err.message(), "BadDigest: the MD5 of the bytes received for sums/k is " +
                               Md5Hex(damaged) + ", but its ETag says " + sent_md5);
  StringSink range_sink;
  err = client.GetObject({.Bucket = "sums", .Key = "k", .Range = "bytes=0-4"}, &range_sink, &got);
  EXPECT_FALSE(err) << err.message();

  CreateMultipartUploadOutput created;
  ASSERT_FALSE(client.CreateMultipartUpload({.Bucket = "sums", .Key = "m"}, &created));
  Fault({{"method", "PUT"},
         {"query", "partNumber=3"},
         {"corrupt", true},
         {"ignore_content_md5", true}});
  StringBody part_body(data);
  UploadPartOutput part;
  err = client.UploadPart({.Bucket = "sums",
                           .Key = "m",
                           .UploadId = *created.UploadId,
                           .PartNumber = 3,
                           .Body = &part_body},
                          &part);
  EXPECT_EQ(err.message(), "BadDigest: the MD5 of the bytes sent for part 3 of sums/m is " +
                               sent_md5 + ", but its ETag says " + Md5Hex(damaged));
}

// Multipart replies that cannot be used fail the call: an upload without an
// id, a completion that failed after its 200 status; part numbers outside
// 1 to 10,000 are refused before sending.
TEST_F(ClientTest, MultipartRepliesThatCannotBeUsed) {
  Client client(Settings());
  MakeBucket(client, "bad");
  Fault({{"method", "POST"},
         {"query", "uploads"},
         {"status", 200},
         {"body",
          "<InitiateMultipartUploadResult><Bucket>bad</Bucket>"
          "</InitiateMultipartUploadResult>"}});
  CreateMultipartUploadOutput created;
  Error err = client.CreateMultipartUpload({.Bucket = "bad", .Key = "k"}, &created);
  EXPECT_NE(err.message().find("no UploadId"), std::string::npos) << err.message();

  ASSERT_FALSE(client.CreateMultipartUpload({.Bucket = "bad", .Key = "k"}, &created));
  StringBody body("only part");
  UploadPartOutput part;
  ASSERT_FALSE(client.UploadPart(
      {.Bucket = "bad", .Key = "k", .UploadId = *created.UploadId, .PartNumber = 1, .Body = &body},
      &part));
  Fault({{"method", "POST"},
         {"query", "uploadId"},
         {"status", 200},
         {"count", 2},
         {"body", "<Error><Code>InternalError</Code><Message>late</Message></Error>"}});
  CompleteMultipartUploadOutput done;
  err = client.CompleteMultipartUpload({.Bucket = "bad",
                                        .Key = "k",
                                        .UploadId = *created.UploadId,
                                        .Parts = {{.PartNumber = 1, .ETag = *part.ETag}}},
                                       &done);
  EXPECT_EQ(err.code(), "InternalError") << err.message();

  const size_t sent = Requests().size();
  for (int number : {0, 10001}) {
    err = client.UploadPart(
        {.Bucket = "bad", .Key = "k", .UploadId = "u", .PartNumber = number, .Body = &body}, &part);
    EXPECT_EQ(err.code(), "InvalidParameter") << number;
  }
  EXPECT_EQ(Requests().size(), sent);
}

// Replies that answer another request, or no request at all, fail the call
// with a decoding error or the service error of an <Error> document; only a
// document with the expected root (in any namespace) succeeds.
TEST_F(ClientTest, RepliesThatAreNotWhatWasAskedFor) {
  Client client(Settings());
  MakeBucket(client, "replies");
  Put(client, "replies", "src", "source");
  struct Operation {
    const char* name;
    json fault;  // where the canned reply is served
    std::function<Error(Client&, ResponseMeta*)> call;
  };
  const Operation list_buckets{
      "ListBuckets", {{"method", "GET"}, {"path", "^/$"}}, [](Client& c, ResponseMeta* meta) {
        ListBucketsOutput out;
        Error err = c.ListBuckets({}, &out);
        *meta = out.meta;
        if (err && !out.Buckets.empty()) return Error::New("filled");
        return err;
      }};
  const Operation list_objects{"ListObjects",
                               {{"method", "GET"}, {"path", "^/replies$"}},
                               [](Client& c, ResponseMeta* meta) {
                                 ListObjectsOutput out;
                                 Error err = c.ListObjects({.Bucket = "replies"}, &out);
                                 *meta = out.meta;
                                 if (err && !out.Contents.empty()) return Error::New("filled");
                                 return err;
                               }};
  const Operation copy_object{
      "CopyObject",
      {{"method", "PUT"}, {"path", "^/replies/dst$"}},
      [](Client& c, ResponseMeta* meta) {
        CopyObjectOutput out;
        Error err =
            c.CopyObject({.Bucket = "replies", .Key = "dst", .CopySource = "/replies/src"}, &out);
        *meta = out.meta;
        if (err && out.CopyObjectResult) return Error::New("filled");
        return err;
      }};
  const Operation catalogue{
      "GetServiceSubresource",
      {{"method", "GET"}, {"query", "globalConfig"}},
      [](Client& c, ResponseMeta* meta) {
        RegionsReply out;
        Error err = c.GetServiceSubresource({{"globalConfig", ""}}, &out, meta);
        if (err && !out.regions.empty()) return Error::New("filled");
        return err;
      }};
  const std::string ns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
  const std::string bucket_list =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult" + ns +
      "><Buckets><Bucket><Name>b</Name></Bucket></Buckets>" + "</ListAllMyBucketsResult>";
  const std::string listing = "<ListBucketResult" + ns +
                              "><Name>replies</Name><IsTruncated>false</IsTruncated>"
                              "<Contents><Key>k</Key></Contents></ListBucketResult>";
  const std::string copied = "<CopyObjectResult" + ns + "><ETag>\"e\"</ETag></CopyObjectResult>";
  const std::string error =
      "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>Reduce your rate."
      "</Message></Error>";
  const std::string decode = "SerializationError: failed to decode the XML reply: ";
  struct Case {
    const Operation& op;
    std::string body;
    std::string want;  // the error text before " (status code"; "" for success
    size_t attempts;
  } cases[] = {
      {list_buckets, bucket_list, "", 1},
      {list_buckets, listing,
       decode + "the root element is <ListBucketResult>, not <ListAllMyBucketsResult>", 1},
      {list_buckets, "", decode + "the reply holds no XML document", 1},
      {list_buckets, error, "SlowDown: Reduce your rate.", 2},
      {list_objects, listing, "", 1},
      {list_objects, bucket_list,
       decode + "the root element is <ListAllMyBucketsResult>, not <ListBucketResult>", 1},
      {list_objects,
       "<ListBucketResult" + ns + "><Name>replies</Name><Contents><Key>k</Key></Contents>" +
           "</ListBucketResult>",
       decode + "the listing has no IsTruncated element", 1},
      {list_objects, "  \n", decode + "the reply holds no XML document", 1},
      {list_objects, error, "SlowDown: Reduce your rate.", 2},
      {copy_object, copied, "", 1},
      {copy_object, listing,
       decode + "the root element is <ListBucketResult>, not <CopyObjectResult>", 1},
      {copy_object, "", decode + "the reply holds no XML document", 1},
      {copy_object, error, "SlowDown: Reduce your rate.", 2},
      {catalogue,
       "<ServiceCliConfigResult><Regions><Name>r</Name></Regions></ServiceCliConfigResult>", "", 1},
      {catalogue, "", decode + "the reply holds no XML document", 1},
      {catalogue, error, "SlowDown: Reduce your rate.", 2},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.op.name) + " answered by \"" + c.body + "\"";
    ASSERT_EQ(Control("POST", "reset").value("ok", false), true);
    json fault = c.op.fault;
    fault["status"] = 200;
    fault["body"] = c.body;
    fault["count"] = 2;
    Fault(fault);
    ResponseMeta meta;
    Error err = c.op.call(client, &meta);
    EXPECT_EQ(Requests().size(), c.attempts) << label;
    EXPECT_EQ(meta.status_code, 200) << label;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << label << ": " << err.message();
      continue;
    }
    EXPECT_EQ(err.status(), 200) << label;
    EXPECT_FALSE(meta.request_id.empty()) << label;
    EXPECT_EQ(err.message(), c.want + " (status code 200, request id " + meta.request_id + ")")
        << label;
  }
}

TEST_F(ClientTest, ObjectBodiesAreNeverInspected) {
  Client client(Settings());
  MakeBucket(client, "bodies");
  Put(client, "bodies", "k", "stored");
  for (const char* body :
       {"<Error><Code>InternalError</Code></Error>", "", "<ListBucketResult/>"}) {
    Fault({{"method", "GET"}, {"path", "^/bodies/k$"}, {"status", 200}, {"body", body}});
    StringSink sink;
    GetObjectOutput out;
    Error err = client.GetObject({.Bucket = "bodies", .Key = "k"}, &sink, &out);
    EXPECT_FALSE(err) << body << ": " << err.message();
    EXPECT_EQ(sink.data, body);
  }
}

// The copy source goes out encoded as the request path is, and names exactly
// the object whose key it spells.
TEST_F(ClientTest, CopySourceIsEncodedLikeThePath) {
  Client client(Settings());
  MakeBucket(client, "copy-keys");
  struct Case {
    const char* key;
    const char* header;
  } cases[] = {
      {"sp ace", "/copy-keys/sp%20ace"},
      {"a+b", "/copy-keys/a%2Bb"},
      {"p%41", "/copy-keys/p%2541"},
      {"p%2541", "/copy-keys/p%252541"},
      {"what?versionId=1", "/copy-keys/what%3FversionId%3D1"},
      {"hash#tag", "/copy-keys/hash%23tag"},
      {"\xc3\xb1/\xe6\x97\xa5", "/copy-keys/%C3%B1/%E6%97%A5"},
      {"d1/d2/~f-_.x", "/copy-keys/d1/d2/~f-_.x"},
  };
  for (const auto& c : cases) Put(client, "copy-keys", c.key, c.key);
  Put(client, "copy-keys", "pA", "pA");  // what "p%41" would name if decoded twice
  for (const auto& c : cases) {
    const CopyObjectInput in{
        .Bucket = "copy-keys", .Key = "out", .CopySource = std::string("/copy-keys/") + c.key};
    CopyObjectOutput out;
    Error err = client.CopyObject(in, &out);
    ASSERT_FALSE(err) << c.key << ": " << err.message();
    EXPECT_EQ(Requests().back()["headers"].value("x-amz-copy-source", ""), c.header) << c.key;
    EXPECT_EQ(in.CopySource, std::string("/copy-keys/") + c.key) << "the record stays plain";
    EXPECT_EQ(Get(client, "copy-keys", "out"), c.key);
  }
}

TEST_F(ClientTest, DroppedConnection) {
  struct Case {
    const char* label;
    const char* method;
    bool reused;  // the dropped request goes over a connection used before
    int count;
    const char* want_code;
  } cases[] = {
      {"fresh connection, dropped once", "GET", false, 1, ""},
      {"fresh connection, dropped twice", "GET", false, 2, "RequestError"},
      // libcurl itself resends once over a new connection, rewinding the body.
      {"reused connection, upload dropped once", "PUT", true, 1, ""},
  };
  {
    Client setup(Settings());
    MakeBucket(setup, "drop");
  }
  const std::string data(size_t{64} * 1024, 'd');
  for (const auto& c : cases) {
    Client client(Settings());
    if (c.reused) {
      ListObjectsOutput warm;
      ASSERT_FALSE(client.ListObjects({.Bucket = "drop"}, &warm)) << c.label;
    }
    ASSERT_EQ(Control("POST", "clear-requests").value("ok", false), true);
    Fault({{"method", c.method}, {"path", "^/drop"}, {"drop", true}, {"count", c.count}});
    Error err;
    if (std::string(c.method) == "PUT") {
      StringBody body(data);
      PutObjectOutput out;
      err = client.PutObject({.Bucket = "drop", .Key = "k", .Body = &body}, &out);
    } else {
      ListObjectsOutput out;
      err = client.ListObjects({.Bucket = "drop"}, &out);
    }
    EXPECT_EQ(err.code(), c.want_code) << c.label << ": " << err.message();
    EXPECT_EQ(Requests().size(), 2u) << c.label;
    if (err) {
      EXPECT_EQ(err.status(), 0) << c.label;
      EXPECT_NE(err.message().find("RequestError: send request failed: GET http://127.0.0.1:"),
                std::string::npos)
          << err.message();
    } else if (std::string(c.method) == "PUT") {
      EXPECT_EQ(Get(client, "drop", "k"), data) << c.label;
    }
  }
}

// Object bodies are counted on the client's meter as they pass, once each
// however often a request is sent again.
TEST_F(ClientTest, BodyBytesAreCountedOnceWhateverTheRetries) {
  struct Case {
    const char* label;
    const char* method;
    json fault;  // null: none
    bool warm;   // the request goes over a connection used before
    size_t want_attempts;
  } cases[] = {
      {"put", "PUT", nullptr, false, 1},
      {"put sent again after a 500", "PUT", {{"status", 500}, {"code", "InternalError"}}, false, 2},
      // libcurl itself rewinds the body and resends it over a new connection.
      {"put resent after a dropped reused connection", "PUT", {{"drop", true}}, true, 2},
      {"get", "GET", nullptr, false, 1},
      {"get sent again after a drop", "GET", {{"drop", true}}, false, 2},
  };
  {
    Client setup(Settings());
    MakeBucket(setup, "meter");
    Put(setup, "meter", "stored", std::string(size_t{300} * 1024, 's'));
  }
  const std::string data(size_t{200} * 1024, 'm');
  for (const auto& c : cases) {
    TransferMeter meter;
    ClientSettings settings = Settings();
    settings.meter = &meter;
    Client client(std::move(settings));
    if (c.warm) {
      ListObjectsOutput warm;
      ASSERT_FALSE(client.ListObjects({.Bucket = "meter"}, &warm)) << c.label;
    }
    const bool put = std::string(c.method) == "PUT";
    ASSERT_EQ(Control("POST", "clear-requests").value("ok", false), true);
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["method"] = c.method;
      fault["path"] = put ? "^/meter/new$" : "^/meter/stored$";
      fault["count"] = 1;
      Fault(fault);
    }
    Error err;
    if (put) {
      StringBody body(data);
      PutObjectOutput out;
      err = client.PutObject({.Bucket = "meter", .Key = "new", .Body = &body}, &out);
    } else {
      StringSink sink;
      GetObjectOutput out;
      err = client.GetObject({.Bucket = "meter", .Key = "stored"}, &sink, &out);
    }
    EXPECT_FALSE(err) << c.label << ": " << err.message();
    EXPECT_EQ(Requests().size(), c.want_attempts) << c.label;
    EXPECT_EQ(meter.Read().bytes_done, put ? int64_t{200} * 1024 : int64_t{300} * 1024) << c.label;
  }
  // Each run counts on its own meter, its further connections included, and
  // never on another run's.
  TransferMeter mine, other;
  ClientSettings first_settings = Settings(), second_settings = Settings();
  first_settings.meter = &mine;
  second_settings.meter = &other;
  Client first(std::move(first_settings)), second(std::move(second_settings));
  Put(first, "meter", "one", data);
  std::unique_ptr<Api> beside = first.NewConnection();
  StringBody body(data);
  PutObjectOutput put;
  ASSERT_FALSE(beside->PutObject({.Bucket = "meter", .Key = "two", .Body = &body}, &put));
  EXPECT_EQ(beside->Meter(), &mine);
  EXPECT_EQ(mine.Read().bytes_done, 2 * int64_t{200} * 1024);
  EXPECT_EQ(other.Read().bytes_done, 0);
  Put(second, "meter", "three", data);
  EXPECT_EQ(other.Read().bytes_done, int64_t{200} * 1024);
}

TEST_F(ClientTest, DebugDumpCanGoThroughTheCaller) {
  ClientSettings settings = Settings();
  settings.debug = true;
  std::string dump;
  std::mutex mu;
  settings.debug_output = [&](std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    dump += text;
  };
  Client client(std::move(settings));
  MakeBucket(client, "dbg-out");
  EXPECT_NE(dump.find("> PUT /dbg-out HTTP/1.1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(", Signature=<redacted>\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(kSecretKey), std::string::npos) << dump;
}

TEST_F(ClientTest, OneConnectionForTheRun) {
  Client client(Settings());
  MakeBucket(client, "keep");
  Put(client, "keep", "a", "1");
  HeadObjectOutput head;
  EXPECT_EQ(client.HeadObject({.Bucket = "keep", .Key = "missing"}, &head).code(), "NotFound");
  EXPECT_EQ(Get(client, "keep", "a"), "1");
  ListObjectsOutput list;
  EXPECT_FALSE(client.ListObjects({.Bucket = "keep"}, &list));
  DeleteObjectOutput deleted;
  EXPECT_FALSE(client.DeleteObject({.Bucket = "keep", .Key = "a"}, &deleted));
  std::set<std::string> conns;
  json log = Requests();
  for (const auto& r : log) conns.insert(r["conn"].dump());
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(conns.size(), 1u) << log.dump();
}

TEST_F(ClientTest, AwkwardKeysRoundTrip) {
  Client client(Settings());
  MakeBucket(client, "keys");
  struct Case {
    const char* key;
    const char* wire_path;
  } cases[] = {
      {"a b+c~%\xc3\xb1", "/keys/a%20b%2Bc~%25%C3%B1"},
      {"dir/", "/keys/dir/"},
      {"x//y", "/keys/x//y"},
      {"./../z", "/keys/./../z"},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    Put(client, "keys", c.key, c.key);
    EXPECT_EQ(Requests().back()["path"], c.wire_path) << c.key;
    EXPECT_EQ(Get(client, "keys", c.key), c.key);
    want.insert(c.key);
  }
  ListObjectsOutput list;
  ASSERT_FALSE(client.ListObjects({.Bucket = "keys"}, &list));
  std::set<std::string> got;
  for (const Object& o : list.Contents) got.insert(o.Key.value_or(""));
  EXPECT_EQ(got, want);
}

TEST_F(ClientTest, FileBodyStreamsBothWays) {
  Client client(Settings());
  MakeBucket(client, "big");
  std::string data(size_t{256} * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);
  char path[] = "/tmp/s3-client-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  lseek(fd, 7, SEEK_SET);  // the body reads from offset 0 whatever the file position

  FileBody body(fd);
  PutObjectOutput put;
  Error err = client.PutObject({.Bucket = "big", .Key = "blob", .Body = &body}, &put);
  ASSERT_FALSE(err) << err.message();
  json last = Requests().back();
  EXPECT_EQ(last["headers"].value("x-amz-content-sha256", ""), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(last["body_size"], data.size());

  // A part of the file: exactly its bytes; a part past the end is refused unsent.
  FileBody part(fd, 1000, 5000);
  err = client.PutObject({.Bucket = "big", .Key = "part", .Body = &part}, &put);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(Get(client, "big", "part") == data.substr(1000, 5000));
  FileBody beyond(fd, static_cast<int64_t>(data.size()) - 10, 11);
  const size_t sent = Requests().size();
  err = client.PutObject({.Bucket = "big", .Key = "beyond", .Body = &beyond}, &put);
  EXPECT_NE(err.message().find("shrank"), std::string::npos) << err.message();
  EXPECT_EQ(Requests().size(), sent);
  close(fd);

  StringSink sink;
  GetObjectOutput got;
  err = client.GetObject({.Bucket = "big", .Key = "blob"}, &sink, &got);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(sink.data == data) << "downloaded " << sink.data.size() << " bytes";
  EXPECT_GT(sink.chunks, 1) << "the body arrives in pieces";
  EXPECT_EQ(got.ContentLength, static_cast<int64_t>(data.size()));

  // A failing sink stops the download with its own error, and nothing is resent.
  ASSERT_EQ(Control("POST", "clear-requests").value("ok", false), true);
  StringSink full;
  full.fail_after = 1;
  err = client.GetObject({.Bucket = "big", .Key = "blob"}, &full, &got);
  EXPECT_EQ(err.code(), "SinkFull") << err.message();
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ClientTest, DebugDumpHidesSecrets) {
  ClientSettings settings = Settings(/*session_token=*/true);
  settings.debug = true;
  Client client(std::move(settings));
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(fileno(capture), 2);
  CreateBucketOutput created;
  Error create_err = client.CreateBucket({.Bucket = "dbg"}, {}, &created);
  StringBody body("body-bytes-never-dumped");
  PutObjectOutput put;
  Error put_err = client.PutObject({.Bucket = "dbg", .Key = "k", .Body = &body}, &put);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string dump;
  std::rewind(capture);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), capture)) > 0;) dump.append(buf, n);
  std::fclose(capture);
  ASSERT_FALSE(create_err) << create_err.message();
  ASSERT_FALSE(put_err) << put_err.message();

  EXPECT_NE(dump.find("> PUT /dbg/k HTTP/1.1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("< HTTP/1.1 200 OK\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("> x-amz-security-token: <redacted>\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find(", Signature=<redacted>\n"), std::string::npos) << dump;
  std::vector<std::string> secrets = {kSecretKey, kSessionToken, "body-bytes-never-dumped"};
  for (const auto& r : Requests()) {
    const std::string auth = r["headers"].value("authorization", "");
    const size_t sig = auth.find("Signature=");
    ASSERT_NE(sig, std::string::npos) << auth;
    secrets.push_back(auth.substr(sig + 10));
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << " in\n" << dump;
  }
}

TEST_F(ClientTest, MissingCredentialsSendNothing) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"nothing at all", {}},
      {"secret without key", {{"AWS_SECRET_ACCESS_KEY", kSecretKey}}},
      {"key without secret", {{"AWS_ACCESS_KEY_ID", kAccessKey}}},
  };
  for (const auto& c : cases) {
    ClientSettings settings = Settings();
    settings.getenv = [env = c.env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    Client client(std::move(settings));
    ListBucketsOutput out;
    Error err = client.ListBuckets({}, &out);
    EXPECT_TRUE(err) << c.label;
    EXPECT_FALSE(err.message().empty()) << c.label;
    EXPECT_EQ(out.meta.status_code, 0) << c.label;
  }
  EXPECT_EQ(Requests().size(), 0u);
}

TEST_F(ClientTest, UnsendableBodiesAndHeadersAreRefusedBeforeSending) {
  Client client(Settings());
  MakeBucket(client, "refusals");
  Control("POST", "reset");
  // /proc files report size 0 but hold data; a pipe has no length at all.
  int proc = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  for (int fd : {proc, pipe_fds[0]}) {
    FileBody body(fd);
    PutObjectOutput out;
    Error err = client.PutObject({.Bucket = "refusals", .Key = "k", .Body = &body}, &out);
    EXPECT_TRUE(err) << fd;
  }
  close(proc);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  CreateBucketOutput out;
  Error err =
      client.CreateBucket({.Bucket = "refusals2"},
                          {.extra_headers = {{"X-Amz-Storage-Class", "line\r\nX-Evil: 1"}}}, &out);
  EXPECT_EQ(err.code(), "InvalidParameter") << err.message();
  EXPECT_EQ(Requests().size(), 0u);
}

// A socket on a free 127.0.0.1 port; listening (connections queue but are
// never answered) or closed again (connections are refused).
struct LoopbackPort {
  explicit LoopbackPort(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
    }
    port = ntohs(addr.sin_port);
    if (listening) {
      listen(fd, 4);
    } else {
      close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  int port = 0;
};

TEST(ClientFailureTest, DeadServersEndTheRequest) {
  struct Case {
    const char* label;
    bool listening;
    const char* want_text;
  } cases[] = {
      {"server never answers", true, "Operation too slow"},
      {"connection refused", false, "Failed to connect"},
  };
  for (const auto& c : cases) {
    LoopbackPort port(c.listening);
    ClientSettings settings;
    settings.endpoint = "http://127.0.0.1:" + std::to_string(port.port);
    settings.getenv = [](const char* name) -> std::optional<std::string> {
      return std::string(name) == "AWS_ACCESS_KEY_ID" ? kAccessKey : kSecretKey;
    };
    settings.stall_timeout_s = 1;
    Client client(std::move(settings));
    ListBucketsOutput out;
    const auto start = Clock::now();
    Error err = client.ListBuckets({}, &out);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.label;
    EXPECT_EQ(err.code(), "RequestError") << c.label;
    EXPECT_NE(err.message().find(c.want_text), std::string::npos)
        << c.label << ": " << err.message();
  }
}

TEST(ClientFailureTest, InvalidEndpoints) {
  const char* cases[] = {"ftp://127.0.0.1", "http://127.0.0.1:9000/prefix", "http://[::1"};
  for (const char* endpoint : cases) {
    ClientSettings settings;
    settings.endpoint = endpoint;
    settings.getenv = [](const char*) -> std::optional<std::string> { return "x"; };
    Client client(std::move(settings));
    ListBucketsOutput out;
    Error err = client.ListBuckets({}, &out);
    EXPECT_NE(err.message().find("invalid endpoint URL"), std::string::npos)
        << endpoint << ": " << err.message();
  }
}

// A presigned URL: the endpoint's scheme and host, the path as requests
// send it, the signed query (botocore's S3SigV4QueryAuth gave this URL for the
// same inputs), and no request; a bad expiry or missing keys are refused.
TEST(ClientPresignTest, UrlOfTheEndpointSignedInItsQuery) {
  ClientSettings s;
  s.endpoint = "http://127.0.0.1:9000";
  s.region = "cn-east-1";
  s.credentials_file = "/nonexistent/credentials";
  s.getenv = [](const char* name) -> std::optional<std::string> {
    const std::string n = name;
    if (n == "AWS_ACCESS_KEY_ID") return "AKIDLUMOTEST";
    if (n == "AWS_SECRET_ACCESS_KEY") return "lumoTestSecret/K7MDENG+bPxRfiCYEXAMPLEKEY";
    if (n == "AWS_SESSION_TOKEN") return "tok/en+1=";
    return std::nullopt;
  };
  Client client(s);
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 19;
  when.tm_hour = 14;
  when.tm_min = 31;
  when.tm_sec = 15;
  const auto now = std::chrono::system_clock::from_time_t(timegm(&when));
  Result<std::string> url = client.PresignGetObject("photos", "a b/c+d~.txt", 3600, now);
  ASSERT_FALSE(url.error) << url.error.message();
  EXPECT_EQ(url.value,
            "http://127.0.0.1:9000/photos/a%20b/c%2Bd~.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIDLUMOTEST%2F20261219%2Fcn-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20261219T143115Z&X-Amz-Expires=3600"
            "&X-Amz-Security-Token=tok%2Fen%2B1%3D&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=8e2636ebdd257023cc7d2012b879d209290ede3d20d17008d2dab4642abea641");
  // A URL that names its scheme's own port is fetched with a Host header
  // without it: the same URL, signed for that host.
  for (const char* endpoint : {"http://127.0.0.1:80", "https://127.0.0.1:443"}) {
    ClientSettings named = s;
    named.endpoint = endpoint;
    ClientSettings plain = s;
    plain.endpoint = std::string(endpoint).substr(0, std::string(endpoint).rfind(':'));
    Client with_port(named);
    Client without_port(plain);
    Result<std::string> a = with_port.PresignGetObject("photos", "k", 60, now);
    Result<std::string> b = without_port.PresignGetObject("photos", "k", 60, now);
    ASSERT_FALSE(a.error) << endpoint << ": " << a.error.message();
    EXPECT_EQ(a.value, b.value) << endpoint;
    EXPECT_TRUE(a.value.starts_with(plain.endpoint + "/photos/k?")) << a.value;
  }
  for (int64_t expires : {int64_t{0}, int64_t{-1}, kMaxPresignExpiresS + 1}) {
    EXPECT_EQ(client.PresignGetObject("photos", "k", expires, now).error.code(), "InvalidParameter")
        << expires;
  }
  EXPECT_FALSE(client.PresignGetObject("photos", "k", kMaxPresignExpiresS, now).error);
  ClientSettings keyless = s;
  keyless.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  Client without(keyless);
  EXPECT_TRUE(without.PresignGetObject("photos", "k", 60, now).error);
}

}  // namespace
}  // namespace lumo::s3
