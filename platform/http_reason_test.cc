// Tests of the HTTP reason phrase table.
#include "platform/http_reason.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

// Checks the reason phrase lookup against a table of codes with a phrase and codes that must give
// an empty one, among them 0, -1 and gaps inside valid classes such as 299.
TEST(HttpReasonPhraseTest, Table) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {0, ""},
      {299, ""},
      {420, ""},
      {599, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    // Compares the characters, not the pointers; the streamed status tells which row failed.
    EXPECT_EQ(HttpReasonPhrase(c.status), c.want) << c.status;
  }
}

}  // namespace
}  // namespace lumo
