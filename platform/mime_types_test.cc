// Tests of the MIME type tables.
#include "platform/mime_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace lumo {
namespace {

TEST(MimeTableTest, ReadsMimeTypesText) {
  MimeTable table;
  table.Set(".jpg", "image/old");
  table.Set(".keep", "x/kept");
  table.AddMimeTypesText(
      "# comment line image/fake fake\n"
      "image/jpeg\t\t\tjpeg jpg JPE\n"
      "text/plain  txt   text # trailing comment ext\r\n"
      "application/x-empty\n"
      "\n"
      "   \t\n"
      "chemical/x-one  one\n"
      "chemical/x-two  one two\n"
      "text/last lst");
  struct Case {
    const char* ext;
    const char* want;  // nullptr: not found
  } cases[] = {
      {".jpg", "image/jpeg"},  // the text replaces what was set before
      {".JPG", "image/jpeg"},
      {".jpe", "image/jpeg"},  // names in the text are matched without case too
      {".jpeg", "image/jpeg"},
      {".txt", "text/plain"},
      {".text", "text/plain"},
      {".keep", "x/kept"},
      {".one", "chemical/x-one"},  // the first line naming it wins
      {".two", "chemical/x-two"},
      {".lst", "text/last"},  // last line without a line break
      {".fake", nullptr},
      {".ext", nullptr},
      {".comment", nullptr},
      {".trailing", nullptr},
      {"jpg", nullptr},  // the dot is part of the extension
      {".", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = table.Lookup(c.ext);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.ext << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.ext;
    }
  }
}

TEST(MimeTableTest, LaterTextReplacesEarlierText) {
  MimeTable table;
  table.AddMimeTypesText("a/first x\n");
  table.AddMimeTypesText("a/second x\n");
  EXPECT_EQ(table.Lookup(".x").value_or(""), "a/second");
}

TEST(MimeTypeByExtensionTest, ProcessTable) {
  EXPECT_EQ(MimeTypeByExtension(".jpg").value_or(""), "image/jpeg");
  EXPECT_EQ(MimeTypeByExtension(".PNG").value_or(""), "image/png");
  EXPECT_FALSE(MimeTypeByExtension(".no-such-extension").has_value());
  EXPECT_FALSE(MimeTypeByExtension("").has_value());
  // Built-in entries keep their parameters.
  EXPECT_EQ(MimeTypeByExtension(".log").value_or(""), "text/plain; charset=utf-8");
}

TEST(MimeTypeByExtensionTest, SystemTableIsRead) {
  if (access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types here";
  // Only the system table knows Debian packages; it also overrides the
  // built-in HTML type, which has no parameters there.
  EXPECT_EQ(MimeTypeByExtension(".deb").value_or(""), "application/vnd.debian.binary-package");
  EXPECT_EQ(MimeTypeByExtension(".html").value_or(""), "text/html");
}

}  // namespace
}  // namespace lumo
