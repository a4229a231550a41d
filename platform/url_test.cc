// Tests of the URL splitter.
#include "platform/url.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

TEST(ParseUrlTest, SplitsParts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"obj://photos/2016/a.jpg", "obj", "", "photos", "/2016/a.jpg", "/2016/a.jpg", "", ""},
      {"obj://photos", "obj", "", "photos", "", "", "", ""},
      {"obj://photos/", "obj", "", "photos", "/", "/", "", ""},
      {"obj://photos/dir/", "obj", "", "photos", "/dir/", "/dir/", "", ""},
      {"obj://photos/a%20b", "obj", "", "photos", "/a b", "/a%20b", "", ""},
      {"obj://photos/a%2Fb%2f", "obj", "", "photos", "/a/b/", "/a%2Fb%2f", "", ""},
      {"obj://photos/a?b", "obj", "", "photos", "/a", "/a", "b", ""},
      {"obj://photos/a#b%21", "obj", "", "photos", "/a", "/a", "", "b!"},
      {"obj://photos/a?q=%zz#f?g", "obj", "", "photos", "/a", "/a", "q=%zz", "f?g"},
      {"obj://photos?x/y", "obj", "", "photos", "", "", "x/y", ""},
      // Keys are not normalised.
      {"obj://b/./x/../y//z", "obj", "", "b", "/./x/../y//z", "/./x/../y//z", "", ""},
      {"obj://b/my file+1.txt", "obj", "", "b", "/my file+1.txt", "/my file+1.txt", "", ""},
      {"obj://b/\xe7\x85\xa7\xe7\x89\x87.jpg", "obj", "", "b", "/\xe7\x85\xa7\xe7\x89\x87.jpg",
       "/\xe7\x85\xa7\xe7\x89\x87.jpg", "", ""},
      {"other://b/k", "other", "", "b", "/k", "/k", "", ""},
      {"OBJ://Photos/X", "OBJ", "", "Photos", "/X", "/X", "", ""},
      {"s3+x.y-z://u:p%40w@host:9000/k", "s3+x.y-z", "u:p@w", "host:9000", "/k", "/k", "", ""},
      {"http://[::1]:80/", "http", "", "[::1]:80", "/", "/", "", ""},
      {"obj:///key", "obj", "", "", "/key", "/key", "", ""},
      {"obj:photos/a", "obj", "", "", "photos/a", "photos/a", "", ""},
      {"obj://my%2Dbucket/k", "obj", "", "my-bucket", "/k", "/k", "", ""},
  };
  for (const auto& c : cases) {
    Result<Url> r = ParseUrl(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error.message();
    EXPECT_EQ(r.value.scheme, c.scheme) << c.in;
    EXPECT_EQ(r.value.userinfo, c.userinfo) << c.in;
    EXPECT_EQ(r.value.host, c.host) << c.in;
    EXPECT_EQ(r.value.path, c.path) << c.in;
    EXPECT_EQ(r.value.raw_path, c.raw_path) << c.in;
    EXPECT_EQ(r.value.query, c.query) << c.in;
    EXPECT_EQ(r.value.fragment, c.fragment) << c.in;
  }
}

TEST(ParseUrlTest, HasAuthorityOnlyWithDoubleSlash) {
  EXPECT_TRUE(ParseUrl("obj://").value.has_authority);
  EXPECT_TRUE(ParseUrl("obj:///k").value.has_authority);
  EXPECT_FALSE(ParseUrl("obj:/k").value.has_authority);
  EXPECT_FALSE(ParseUrl("mailto:a@b").value.has_authority);
}

TEST(ParseUrlTest, Rejections) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "invalid URL \"\": missing scheme"},
      {"photos/a.jpg", "invalid URL \"photos/a.jpg\": missing scheme"},
      {"//photos/a", "invalid URL \"//photos/a\": missing scheme"},
      {":x", "invalid URL \":x\": missing scheme"},
      {"a/b:c", "invalid URL \"a/b:c\": missing scheme"},
      {"1ab://x", "invalid URL \"1ab://x\": scheme \"1ab\" must begin with a letter"},
      {"lu mo://x", "invalid URL \"lu mo://x\": invalid character \" \" in scheme"},
      {"obj://my bucket/k",
       "invalid URL \"obj://my bucket/k\": invalid character \" \" in authority"},
      {"obj://b\xc3\xa9/k",
       "invalid URL \"obj://b\xc3\xa9/k\": invalid character \"\\xc3\" in authority"},
      {"obj://b\"/k", "invalid URL \"obj://b\"/k\": invalid character \"\"\" in authority"},
      {"obj://b/a%zzb", "invalid URL \"obj://b/a%zzb\": invalid escape \"%zz\" in path"},
      {"obj://b/a%2", "invalid URL \"obj://b/a%2\": invalid escape \"%2\" in path"},
      {"obj://b/a%", "invalid URL \"obj://b/a%\": invalid escape \"%\" in path"},
      {"obj://b%g1/k", "invalid URL \"obj://b%g1/k\": invalid escape \"%g1\" in authority"},
      {"obj://b/k#%x", "invalid URL \"obj://b/k#%x\": invalid escape \"%x\" in fragment"},
      {"obj://b/a\nb", "invalid URL \"obj://b/a\nb\": control character \\x0a in URL"},
      {"obj://b/a\x7f", "invalid URL \"obj://b/a\x7f\": control character \\x7f in URL"},
  };
  for (const auto& c : cases) {
    Result<Url> r = ParseUrl(c.in);
    EXPECT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error.message(), c.error) << c.in;
    EXPECT_EQ(r.value.host, "") << c.in;
    EXPECT_EQ(r.value.path, "") << c.in;
  }
}

TEST(PercentDecodeTest, Table) {
  struct Case {
    const char* in;
    const char* want;
    const char* error;
  } cases[] = {
      {"a%20b", "a b", ""},
      {"%41%4a%4A", "AJJ", ""},
      {"a+b", "a+b", ""},
      {"%25%32%30", "%20", ""},
      {"%e4%b8%ad", "\xe4\xb8\xad", ""},
      {"ab%", "", "invalid escape \"%\""},
      {"%4", "", "invalid escape \"%4\""},
      {"%-1", "", "invalid escape \"%-1\""},
  };
  for (const auto& c : cases) {
    Result<std::string> r = PercentDecode(c.in);
    EXPECT_EQ(r.value, c.want) << c.in;
    EXPECT_EQ(r.error.message(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace lumo
