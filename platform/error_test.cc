// Tests of the error value.
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace lumo {
namespace {

// Retells failures through WithMessage and checks that only the text changes: code, status and
// sys_errno must come through whichever factory made the error, and the source error must stay
// untouched.
TEST(ErrorTest, ARetoldFailureKeepsWhatTellsItApart) {
  struct Case {
    const char* label;
    Error err;
    std::string code;
    int status, sys_errno;
  } cases[] = {
      {"plain", Error::New("it broke"), "", 0, 0},
      {"service", Error::WithCode("NoSuchKey: gone", "NoSuchKey", 404), "NoSuchKey", 404, 0},
      {"errno", Error::FromErrno("open", "/x", ENOSPC), "ENOSPC", 0, ENOSPC},
  };
  for (const Case& c : cases) {
    // Copied before WithMessage runs, so the last check can tell whether the retelling altered its
    // source.
    const std::string before = c.err.message();
    const Error retold = c.err.WithMessage("copying a/b: " + c.err.message() + " (kept)");
    EXPECT_TRUE(retold) << c.label;
    EXPECT_EQ(retold.message(), "copying a/b: " + before + " (kept)") << c.label;
    EXPECT_EQ(retold.code(), c.code) << c.label;
    EXPECT_EQ(retold.status(), c.status) << c.label;
    EXPECT_EQ(retold.sys_errno(), c.sys_errno) << c.label;
    EXPECT_EQ(c.err.message(), before) << c.label << ": the original is left as it was";
  }
}

// Adding context to an Error that holds no failure must not turn it into one, so the text is
// dropped.
TEST(ErrorTest, SuccessRetoldIsStillSuccess) {
  const Error retold = Error().WithMessage("context");
  EXPECT_TRUE(retold.ok());
  EXPECT_EQ(retold.message(), "");
}

}  // namespace
}  // namespace lumo
