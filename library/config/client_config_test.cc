// Tests of config.json, global.json, the credentials check and the audit logger.
#include "library/config/client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "library/config/region_catalogue.h"
#include "library/errors.h"
#include "platform/testing/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A scratch directory for configuration files.
class ConfigDir : public TempDir {
 public:
  ConfigDir() : TempDir("lumo_config") {}
  std::string File(const std::string& name) const { return Path(name); }
  // Opening the stream truncates the file, so the table tests can call this again for the same
  // name and each case starts from its own text alone. Binary mode keeps the bytes as given.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(File(name), std::ios::binary) << text;
  }
  // Copies the file byte for byte, newlines included, which the exact layout comparisons after a
  // flush depend on. A file that cannot be opened reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. A bad text marks the test failed, and the caller goes on with whatever the
// failed result holds.
Timestamp MustParse(const std::string& text) {
  Result<Timestamp> parsed = ParseRfc3339(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value;
}

// The two times of a written file, checked to be RFC 3339 texts.
struct WrittenTimes {
  // Held as raw text, not as Timestamp, so that a test can splice them into the exact file content
  // it expects.
  std::string created_at, updated_at;
};
// Looks the two keys up in lower case only, the spelling Flush writes. A missing key gives an
// empty string, which then fails the RFC 3339 check, so absence is reported as well as a bad
// format.
WrittenTimes TimesOf(const std::string& text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is not
  // an object and is caught by the check below.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  EXPECT_TRUE(doc.is_object()) << text;
  // value() throws on anything but an object, so the function has to leave here after the failed
  // expectation.
  if (!doc.is_object()) return {};
  WrittenTimes times{doc.value("created_at", ""), doc.value("updated_at", "")};
  EXPECT_TRUE(ParseRfc3339(times.created_at).ok()) << times.created_at;
  EXPECT_TRUE(ParseRfc3339(times.updated_at).ok()) << times.updated_at;
  return times;
}

// The endpoint and region are spelled out here, so a change to kDefaultRegionHost or
// kDefaultRegion makes the callers fail. IsDefault() is part of the check: a missing file and an
// undecodable one must both leave the record counted as not loaded.
void ExpectBuiltInS3Config(const ClientConfig& c, const std::string& label) {
  EXPECT_EQ(c.Endpoint, "https://s3-cn-east-1.vessacloud.com") << label;
  EXPECT_EQ(c.Region, "cn-east-1") << label;
  EXPECT_EQ(c.Bucket, "") << label;
  EXPECT_EQ(c.Auditlog, "") << label;
  EXPECT_FALSE(c.Debug) << label;
  EXPECT_TRUE(c.CreatedAt.IsZero()) << label;
  EXPECT_TRUE(c.UpdatedAt.IsZero()) << label;
  EXPECT_TRUE(c.IsDefault()) << label;
}

// Order matters, since vector equality compares entry by entry.
const std::vector<RegionData> kBuiltInRegions = {
    {"cn-east-1", "https://s3-cn-east-1.vessacloud.com"},
    {"cn-north-1", "https://s3-cn-north-1.vessacloud.com"}};

TEST(ClientConfigTest, BindsToConfigJsonAndKeepsBuiltInsWhenFileIsMissing) {
  ConfigDir dir;
  // The odd suffix checks the cleaning of the path: "." is dropped, "sub/.." cancels out and the
  // doubled slash collapses, leaving dir/config.json. No directory "sub" exists here, so the
  // result cannot depend on one.
  ClientConfig config = NewClientConfigWithLocalPath(dir.path() + "/./sub/..//");
  EXPECT_EQ(config.filename(), dir.File("config.json"));
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
  // succeeded.
  EXPECT_FALSE(config.Refresh());
  ExpectBuiltInS3Config(config, "missing file");
  EXPECT_TRUE(ErrorIs(ClientConfig().Refresh(), ErrClientConfigPath));
}

// Besides letter case, the rows cover what must not fail a load: null for text and boolean fields,
// unknown keys of any type, and an empty object. Each of these leaves the value already in the
// record, which here is the built-in one.
TEST(ClientConfigTest, ReadsKeysWithoutRegardToCase) {
  struct Case {
    const char* file;
    const char* endpoint;
    const char* region;
    const char* bucket;
    const char* auditlog;
    bool debug;
  } cases[] = {
      {R"({"bucket": "photos"})", "https://s3-cn-east-1.vessacloud.com", "cn-east-1", "photos", "",
       false},
      {R"({"Endpoint": "http://127.0.0.1:9000", "REGION": "cn-north-1", "Bucket": "b",
           "AuditLog": "/var/log/lumo", "DEBUG": true})",
       "http://127.0.0.1:9000", "cn-north-1", "b", "/var/log/lumo", true},
      // Every key that matches applies in file order; null keeps the value.
      {R"({"bucket": "exact", "Bucket": "folded", "BUCKET": null})",
       "https://s3-cn-east-1.vessacloud.com", "cn-east-1", "folded", "", false},
      {R"({"bucket": null, "endpoint": null, "debug": null, "colour": 7, "nested": {"x": []}})",
       "https://s3-cn-east-1.vessacloud.com", "cn-east-1", "", "", false},
      {"{}", "https://s3-cn-east-1.vessacloud.com", "cn-east-1", "", "", false},
      {R"({"bucket": "k\u00e9y \"q\""})", "https://s3-cn-east-1.vessacloud.com", "cn-east-1",
       "k\xc3\xa9y \"q\"", "", false},
  };
  ConfigDir dir;
  for (const auto& c : cases) {
    dir.Write("config.json", c.file);
    // A new record for each row keeps a value loaded by an earlier row from hiding a field that
    // the current row fails to set.
    ClientConfig config = NewClientConfigWithLocalPath(dir.path());
    ASSERT_FALSE(config.Refresh()) << c.file;
    EXPECT_EQ(config.Endpoint, c.endpoint) << c.file;
    EXPECT_EQ(config.Region, c.region) << c.file;
    EXPECT_EQ(config.Bucket, c.bucket) << c.file;
    EXPECT_EQ(config.Auditlog, c.auditlog) << c.file;
    EXPECT_EQ(config.Debug, c.debug) << c.file;
    // This holds for "{}" too: reading a valid file is what ends the default state, not a change
    // of some value.
    EXPECT_FALSE(config.IsDefault()) << c.file;
  }
}

// Covers the three ways a load can fail to decode: a field of the wrong type or format, a top
// level that is not an object, and text that is not JSON. In the row with a trailing comma the
// reported column 16 is the closing brace: the comma is character 15, and the parser wanted
// another key after it.
TEST(ClientConfigTest, UndecodableFileRestoresBuiltInsAndSaysWhy) {
  struct Case {
    const char* file;
    const char* reason;  // part of the error text after "decode <path>: "
  } cases[] = {
      {R"({"bucket": "b", "created_at": null})",
       "created_at: expected an RFC 3339 time string, got null"},
      {R"({"created_at": "2016-10-21 09:05:33"})",
       "created_at: \"2016-10-21 09:05:33\" is not an RFC 3339 time"},
      {R"({"Updated_At": 1477040733})", "updated_at: expected an RFC 3339 time string, got number"},
      {R"({"bucket": 5})", "bucket: expected a string, got number"},
      {R"({"debug": "true"})", "debug: expected true or false, got string"},
      {R"({"endpoint": ["x"]})", "endpoint: expected a string, got array"},
      {"[]", "top level: expected an object, got array"},
      {"null", "top level: expected an object, got null"},
      {"", "parse error"},
      {R"({"bucket": "b",})",
       "parse error at line 1, column 16: syntax error while parsing object key"},
      {R"({"bucket": "b"} x)", "parse error"},
  };
  ConfigDir dir;
  for (const auto& c : cases) {
    dir.Write("config.json", c.file);
    ClientConfig config = NewClientConfigWithLocalPath(dir.path());
    // These edits make the reset visible. On an untouched record the built-in check below would
    // also pass if the failed Refresh had changed nothing.
    config.Endpoint = "http://changed";
    config.Bucket = "changed";
    config.CreatedAt = MustParse("2016-10-21T09:05:33Z");
    Error err = config.Refresh();
    ASSERT_TRUE(err) << c.file;
    const std::string prefix = "decode " + dir.File("config.json") + ": ";
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << c.file << " -> " << err.message();
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << c.file << " -> " << err.message();
    // Also proves that nothing is applied in part: the first row has a valid bucket "b" beside its
    // bad created_at, and the bucket must still come back empty.
    ExpectBuiltInS3Config(config, c.file);
    EXPECT_EQ(config.filename(), dir.File("config.json")) << c.file;
  }
}

TEST(ClientConfigTest, UnreadableFileIsAnErrorWithoutReset) {
  ConfigDir dir;
  // A directory in place of the file gives a failure while reading, not a missing file. Unlike
  // removed permission bits, it also fails for a test run as root.
  fs::create_directory(dir.File("config.json"));
  ClientConfig config = NewClientConfigWithLocalPath(dir.path());
  config.Bucket = "kept";
  Error err = config.Refresh();
  EXPECT_EQ(err.message(), "read " + dir.File("config.json") + ": Is a directory");
  EXPECT_EQ(config.Bucket, "kept");
}

// Compares the file byte for byte, so key order, the four-space indent, the escapes and the
// missing final newline are all fixed by this test. A change to any of them has to be made here
// too.
TEST(ClientConfigTest, FlushWritesSevenKeysInOrderWithEqualFirstStamps) {
  ConfigDir dir;
  ClientConfig config = NewClientConfigWithLocalPath(dir.path());
  config.Bucket = "a<b>&\"c\"";
  config.Auditlog = "/var/log/lumo\tx";
  config.Debug = true;
  const Timestamp before = Timestamp::Now();
  // Fixes the mask so that the mode check does not depend on the environment: 0666 less 022 is
  // 0644. The old mask is put back before the ASSERT, which may leave the function.
  const mode_t old_mask = umask(022);
  Error err = config.Flush();
  umask(old_mask);
  ASSERT_FALSE(err) << err.message();
  const Timestamp after = Timestamp::Now();

  const std::string text = dir.Read("config.json");
  const WrittenTimes times = TimesOf(text);
  EXPECT_EQ(text,
            "{\n"
            "    \"endpoint\": \"https://s3-cn-east-1.vessacloud.com\",\n"
            "    \"region\": \"cn-east-1\",\n"
            "    \"bucket\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\",\n"
            "    \"auditlog\": \"/var/log/lumo\\tx\",\n"
            "    \"debug\": true,\n"
            "    \"created_at\": \"" +
                times.created_at +
                "\",\n"
                "    \"updated_at\": \"" +
                times.updated_at +
                "\"\n"
                "}");
  // CreatedAt was zero before the flush, so Stamp sets it to the very same value as UpdatedAt
  // instead of reading the clock twice.
  EXPECT_EQ(times.created_at, times.updated_at);
  const Timestamp written = MustParse(times.updated_at);
  EXPECT_EQ(written, config.UpdatedAt);
  // The stamp is written with the local offset, not converted to UTC, and the offset has to
  // survive the trip through text.
  EXPECT_EQ(written.utc_offset(), before.utc_offset());
  EXPECT_GE(written.unix_seconds(), before.unix_seconds());
  EXPECT_LE(written.unix_seconds(), after.unix_seconds());

  struct stat st;
  ASSERT_EQ(stat(dir.File("config.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ClientConfig back = NewClientConfigWithLocalPath(dir.path());
  ASSERT_FALSE(back.Refresh());
  EXPECT_EQ(back.Bucket, config.Bucket);
  EXPECT_EQ(back.Auditlog, config.Auditlog);
  EXPECT_TRUE(back.Debug);
  EXPECT_EQ(back.CreatedAt, config.CreatedAt);
  EXPECT_EQ(back.UpdatedAt, config.UpdatedAt);
}

TEST(ClientConfigTest, LaterFlushKeepsCreatedAtAndMovesUpdatedAt) {
  ConfigDir dir;
  dir.Write("config.json",
            "{\"created_at\": \"2016-10-21T09:05:33.5+08:00\", \"updated_at\": "
            "\"2016-10-22T00:00:00Z\", \"bucket\": \"this one is longer than the new file\"}");
  ClientConfig config = NewClientConfigWithLocalPath(dir.path());
  ASSERT_FALSE(config.Refresh());
  config.Bucket = "b";
  const Timestamp before = Timestamp::Now();
  ASSERT_FALSE(config.Flush());
  const Timestamp after = Timestamp::Now();
  const std::string text = dir.Read("config.json");
  const WrittenTimes times = TimesOf(text);
  // The fraction and the +08:00 offset come back unchanged, so a loaded time keeps its own offset
  // instead of being rewritten in local time. Stamp leaves CreatedAt alone because it is not zero.
  EXPECT_EQ(times.created_at, "2016-10-21T09:05:33.5+08:00");
  const Timestamp updated = MustParse(times.updated_at);
  EXPECT_GE(updated.unix_seconds(), before.unix_seconds()) << times.updated_at;
  EXPECT_LE(updated.unix_seconds(), after.unix_seconds()) << times.updated_at;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(nlohmann::json::parse(text, nullptr, false).value("bucket", ""), "b");
}

TEST(ClientConfigTest, FlushIntoMissingDirectoryFailsButKeepsStamps) {
  ConfigDir dir;
  ClientConfig config = NewClientConfigWithLocalPath(dir.File("absent"));
  Error err = config.Flush();
  EXPECT_EQ(err.message(),
            "open " + dir.File("absent/config.json") + ": No such file or directory");
  // The record is changed even though nothing was written, so a caller cannot take a set UpdatedAt
  // as proof of a saved file.
  EXPECT_FALSE(config.UpdatedAt.IsZero());
  EXPECT_EQ(config.CreatedAt, config.UpdatedAt);
  EXPECT_FALSE(fs::exists(dir.File("absent")));
}

TEST(RegionCatalogueTest, BuiltInCatalogueWhenFileIsMissingOrHasOnlyTimes) {
  ConfigDir dir;
  RegionCatalogue missing = NewRegionCatalogueWithLocalPath(dir.path());
  EXPECT_EQ(missing.filename(), dir.File("global.json"));
  EXPECT_FALSE(missing.Refresh());
  EXPECT_EQ(missing.Regions, kBuiltInRegions);
  EXPECT_EQ(AvailableRegions(missing), (std::vector<std::string>{"cn-east-1", "cn-north-1"}));

  dir.Write("global.json",
            R"({"created_at": "2016-10-21T09:05:33Z", "updated_at": "2016-10-21T09:05:34Z"})");
  RegionCatalogue times_only = NewRegionCatalogueWithLocalPath(dir.path());
  // A file without a "regions" key leaves the list as it was, unlike an explicit null, which
  // empties it.
  EXPECT_FALSE(times_only.Refresh());
  EXPECT_EQ(times_only.Regions, kBuiltInRegions);
  // Shows that the file really was read, so the built-in list above is not just the result of a
  // skipped load.
  EXPECT_EQ(times_only.UpdatedAt, MustParse("2016-10-21T09:05:34Z"));

  EXPECT_TRUE(ErrorIs(RegionCatalogue().Refresh(), ErrRegionCataloguePath));
}

TEST(RegionCatalogueTest, RegionsOfFileReplaceTheListInOrder) {
  ConfigDir dir;
  dir.Write("global.json", R"({"Regions": [
      {"name": "eu-1", "host": "https://eu"},
      {"Name": "us-2", "HOST": "https://us"},
      {"host": "https://nameless"},
      null,
      {"name": "ap-3", "host": null, "zone": "z"}]})");
  RegionCatalogue config = NewRegionCatalogueWithLocalPath(dir.path());
  ASSERT_FALSE(config.Refresh());
  // A null element still takes a place in the list, as an entry with neither name nor host. Keys
  // inside an entry match without regard to case, and unknown ones such as "zone" are ignored.
  EXPECT_EQ(config.Regions, (std::vector<RegionData>{{"eu-1", "https://eu"},
                                                     {"us-2", "https://us"},
                                                     {std::nullopt, "https://nameless"},
                                                     {std::nullopt, std::nullopt},
                                                     {"ap-3", std::nullopt}}));
  // Five entries give three names: those without a name are left out and the others keep their
  // order.
  EXPECT_EQ(AvailableRegions(config), (std::vector<std::string>{"eu-1", "us-2", "ap-3"}));
}

TEST(RegionCatalogueTest, HostByRegionAndHasRegion) {
  RegionCatalogue config;
  config.Regions = {{"cn-east-1", "https://first"},
                    {"cn-north-1", "https://north"},
                    {"cn-east-1", "https://second"},
                    {"no-host", std::nullopt},
                    {"empty-host", ""},
                    {std::nullopt, "https://nameless"}};
  struct Case {
    const char* name;
    const char* host;
    bool found;
    bool has;
  } cases[] = {
      {"cn-east-1", "https://first", true, true},
      {"cn-north-1", "https://north", true, true},
      {"CN-EAST-1", "https://first", true, false},
      {"unknown", "https://first", true, false},
      {"", "https://first", true, false},
      {"no-host", "", false, false},
      {"empty-host", "", true, false},
  };
  for (const auto& c : cases) {
    const RegionCatalogue::HostLookup got = config.HostByRegion(c.name);
    EXPECT_EQ(got.host, c.host) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(config.HasRegion(c.name), c.has) << c.name;
  }

  // The fallback looks at the first entry only and does not search on for one that has a host.
  config.Regions = {{std::nullopt, std::nullopt}, {"cn-east-1", "https://east"}};
  EXPECT_FALSE(config.HostByRegion("other").found) << "first entry without host";

  config.Regions.clear();
  const RegionCatalogue::HostLookup none = config.HostByRegion("cn-east-1");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.host, "");
  EXPECT_FALSE(config.HasRegion("cn-east-1"));
}

TEST(RegionCatalogueTest, NullRegionsEmptyTheCatalogueAndAreWrittenAsNull) {
  ConfigDir dir;
  dir.Write("global.json", R"({"regions": null})");
  RegionCatalogue config = NewRegionCatalogueWithLocalPath(dir.path());
  ASSERT_FALSE(config.Refresh());
  EXPECT_TRUE(config.Regions.empty());
  EXPECT_TRUE(AvailableRegions(config).empty());
  EXPECT_FALSE(config.HasRegion("cn-east-1"));

  ASSERT_FALSE(config.Flush());
  const std::string text = dir.Read("global.json");
  const WrittenTimes times = TimesOf(text);
  EXPECT_EQ(text, "{\n    \"regions\": null,\n    \"created_at\": \"" + times.created_at +
                      "\",\n    \"updated_at\": \"" + times.updated_at + "\"\n}");
  EXPECT_EQ(times.created_at, times.updated_at);

  RegionCatalogue back = NewRegionCatalogueWithLocalPath(dir.path());
  ASSERT_FALSE(back.Refresh());
  // The emptied catalogue survives the round trip: the null written by Flush is read as an empty
  // list, not as a reason to return to the built-in regions.
  EXPECT_TRUE(back.Regions.empty());
}

TEST(RegionCatalogueTest, FlushLayoutAndLaterFlushKeepsCreatedAt) {
  ConfigDir dir;
  RegionCatalogue config = NewRegionCatalogueWithLocalPath(dir.path());
  // The entry without a name checks that a missing value is written as null instead of being left
  // out, which keeps it distinct from an empty string on reload.
  config.Regions = {{"cn-east-1", "https://s3-cn-east-1.vessacloud.com"}, {std::nullopt, "x&y"}};
  ASSERT_FALSE(config.Flush());
  const std::string first = dir.Read("global.json");
  const WrittenTimes t1 = TimesOf(first);
  EXPECT_EQ(first,
            "{\n"
            "    \"regions\": [\n"
            "        {\n"
            "            \"name\": \"cn-east-1\",\n"
            "            \"host\": \"https://s3-cn-east-1.vessacloud.com\"\n"
            "        },\n"
            "        {\n"
            "            \"name\": null,\n"
            "            \"host\": \"x\\u0026y\"\n"
            "        }\n"
            "    ],\n"
            "    \"created_at\": \"" +
                t1.created_at + "\",\n    \"updated_at\": \"" + t1.updated_at + "\"\n}");
  EXPECT_EQ(t1.created_at, t1.updated_at);

  RegionCatalogue reloaded = NewRegionCatalogueWithLocalPath(dir.path());
  ASSERT_FALSE(reloaded.Refresh());
  EXPECT_EQ(reloaded.Regions, config.Regions);
  EXPECT_EQ(reloaded.CreatedAt, config.CreatedAt);
  // An old value makes it plain whether the second Flush stamps UpdatedAt again.
  reloaded.UpdatedAt = MustParse("2016-10-21T09:05:33Z");
  reloaded.Regions.pop_back();
  ASSERT_FALSE(reloaded.Flush());
  const WrittenTimes t2 = TimesOf(dir.Read("global.json"));
  EXPECT_EQ(t2.created_at, t1.created_at);
  EXPECT_NE(t2.updated_at, "2016-10-21T09:05:33Z");
  // Not strictly greater, because both flushes may fall within the same second.
  EXPECT_GE(MustParse(t2.updated_at).unix_seconds(), MustParse(t1.updated_at).unix_seconds());
}

// The reason texts name the place of the fault, counting elements from zero: in [{"name": "a"}, 7]
// the number is regions[1]. The row with an empty list and a null time shows that a list decoded
// without error is dropped as well when a later field fails.
TEST(RegionCatalogueTest, UndecodableFileRestoresBuiltInCatalogue) {
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {R"({"regions": {"name": "x"}})", "regions: expected an array or null, got object"},
      {R"({"regions": "cn-east-1"})", "regions: expected an array or null, got string"},
      {R"({"regions": [{"name": "a"}, 7]})", "regions[1]: expected an object, got number"},
      {R"({"regions": [{"name": "a", "host": 1}]})",
       "regions[0].host: expected a string or null, got number"},
      {R"({"regions": [], "created_at": null})",
       "created_at: expected an RFC 3339 time string, got null"},
      {R"({"regions": [)", "parse error"},
      {"42", "top level: expected an object, got number"},
  };
  ConfigDir dir;
  for (const auto& c : cases) {
    dir.Write("global.json", c.file);
    RegionCatalogue config = NewRegionCatalogueWithLocalPath(dir.path());
    // A list of its own lets the test tell a restored catalogue from one left untouched.
    config.Regions = {{"mine", "https://mine"}};
    Error err = config.Refresh();
    ASSERT_TRUE(err) << c.file;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << c.file << " -> " << err.message();
    EXPECT_EQ(config.Regions, kBuiltInRegions) << c.file;
    EXPECT_EQ(config.filename(), dir.File("global.json")) << c.file;
  }
}

TEST(CredentialsTest, ExistingFileOfAnyContentPasses) {
  ConfigDir dir;
  for (const char* content : {"", "not an ini file [[[", "[default]\naws_access_key_id = A\n"}) {
    dir.Write("credentials", content);
    EXPECT_FALSE(EnsureCredentialsFile(dir.File("credentials"))) << content;
  }
}

TEST(CredentialsTest, MissingFileGivesGuidanceWithSample) {
  ConfigDir dir;
  // The .aws directory is absent as well, and this must still count as a missing file.
  const std::string path = dir.File(".aws/credentials");
  Error err = EnsureCredentialsFile(path);
  const std::string sample =
      "[default]\naws_access_key_id = <VESSA-ACCESS-KEY>\naws_secret_access_key = "
      "<VESSA-SECRET-KEY>";
  // The lines take 10, 39 and 42 characters, the first two counts including their newline, and the
  // sample ends without one.
  EXPECT_EQ(sample.size(), 91u);
  EXPECT_EQ(err.message(), "Please ensure that you've configured s3 credentials in " + path +
                               "!\nThe credentials config might look like:\n\n" + sample);
}

// Keys in the environment, or unsigned requests, need no file; a file that
// is there but cannot be read still stops the run.
TEST(CredentialsTest, AMissingFileMayBeAllowed) {
  ConfigDir dir;
  EXPECT_FALSE(EnsureCredentialsFile(dir.File(".aws/credentials"), true));
  EXPECT_TRUE(EnsureCredentialsFile(dir.File(".aws/credentials"), false));
  dir.Write("home", "a file, not a directory");
  // A plain file where a directory is needed gives ENOTDIR, not ENOENT. may_be_missing excuses
  // only a missing file, so this error is returned even with the flag set.
  EXPECT_EQ(EnsureCredentialsFile(dir.File("home/.aws/credentials"), true).sys_errno(), ENOTDIR);
}

TEST(CredentialsTest, OtherStatusFailuresAreReturnedAsTheyAre) {
  ConfigDir dir;
  dir.Write("home", "a file, not a directory");
  const std::string path = dir.File("home/.aws/credentials");
  Error err = EnsureCredentialsFile(path);
  EXPECT_EQ(err.message(), "stat " + path + ": Not a directory");
  // The errno is kept beside the text, so callers can tell causes apart without parsing the
  // message.
  EXPECT_EQ(err.sys_errno(), ENOTDIR);
}

// Builds the instant from local clock fields, so the expected file names hold in whatever time
// zone the tests run. The tm fields have their own bases: March 2017 is stored as tm_mon 2 and
// tm_year 117.
system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies; 0 would shift summer
  // dates by an hour in zones that use it.
  t.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&t));
}

TEST(AuditLoggerTest, FileNameFromLocalStartTime) {
  EXPECT_EQ(AuditLogName(LocalTime(2017, 3, 5, 14, 7, 9)), "2017-03-05T14-07-09.log");
  // The fraction is cut off, not rounded: 33.999 seconds still gives 33.
  EXPECT_EQ(AuditLogName(LocalTime(2016, 10, 21, 9, 5, 33) + std::chrono::milliseconds(999)),
            "2016-10-21T09-05-33.log");
  EXPECT_EQ(AuditLogName(LocalTime(2016, 12, 31, 23, 59, 59)), "2016-12-31T23-59-59.log");
}

TEST(AuditLoggerTest, DirectorySetWritesPlainLinesToTimedFile) {
  ConfigDir dir;
  ClientConfig config;
  config.Auditlog = dir.path() + "/./";
  // The logger reads the clock itself, and the second may turn between the calls, so the file name
  // may equal either of the two names taken around it.
  const std::string before = AuditLogName(system_clock::now());
  auto audit = config.NewAuditLogger();
  const std::string after = AuditLogName(system_clock::now());
  ASSERT_TRUE(audit.ok()) << audit.error.message();
  // The percent sign must come out unchanged: only the {} marks are placeholders, and arguments
  // are not read as a format.
  audit.value->Infof("Helpers.Local2lumoCopy({}, {}): OK!", "a%b", "lumo://b/k");
  audit.value->Error("failed");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // An ASSERT, since names[0] is used right after it.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == before || names[0] == after) << names[0];
  // The logger is still alive here, so its lines must already have reached the file without
  // waiting for it to be closed.
  const std::string text = dir.Read(names[0]);
  // A pattern for the time and separator: each d stands for a digit, and every other character
  // must match as it is.
  const std::string header = "dddd/dd/dd dd:dd:dd - ";
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> bodies;
  while (std::getline(lines, line)) {
    // Guards the indexing below against a line shorter than the header.
    ASSERT_GT(line.size(), header.size()) << line;
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == 'd') {
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // may have.
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[i]))) << line;
      } else {
        EXPECT_EQ(line[i], header[i]) << line;
      }
    }
    bodies.push_back(line.substr(header.size()));
  }
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"[INFO] - Helpers.Local2lumoCopy(a%b, lumo://b/k): OK!",
                                      "[ERROR] - failed"}));
  // An escape byte would mean that colour codes had been written to the file.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(AuditLoggerTest, MissingDirectoryGivesOpenError) {
  ConfigDir dir;
  ClientConfig config;
  config.Auditlog = dir.File("absent");
  auto audit = config.NewAuditLogger();
  ASSERT_FALSE(audit.ok());
  // On failure the pointer is null, so callers have to check the error before they log.
  EXPECT_FALSE(audit.value);
  const std::string& msg = audit.error.message();
  const std::string head = "Failed to open log file " + dir.File("absent") + "/";
  const std::string tail = ".log: No such file or directory";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  // Without this check the subtraction below could wrap around for a short message, and substr
  // would throw. The time in the middle of the file name is not compared, only the text on both
  // sides of it.
  ASSERT_GE(msg.size(), head.size() + tail.size()) << msg;
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
}

TEST(AuditLoggerTest, NoDirectoryDiscardsEverythingAndCreatesNoFile) {
  ConfigDir dir;
  const fs::path cwd = fs::current_path();
  // Working from the empty scratch directory means that a log file created under a relative name
  // would show up in the final check.
  fs::current_path(dir.path());
  ClientConfig config;
  auto audit = config.NewAuditLogger();
  ASSERT_TRUE(audit.ok()) << audit.error.message();
  EXPECT_FALSE(audit.value->Enabled(log::Level::kInfo));
  EXPECT_FALSE(audit.value->Enabled(log::Level::kError));
  // The threshold "panic" still lets that one level through; what is logged at it goes to the null
  // device.
  EXPECT_TRUE(audit.value->Enabled(log::Level::kPanic));
  audit.value->Info("copied");
  audit.value->Error("failed");
  // The working directory belongs to the whole process, so it is put back before the scratch
  // directory goes away and other tests run.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace lumo
