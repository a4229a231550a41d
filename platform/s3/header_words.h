// Header values that are not ASCII, carried as RFC 2047 encoded words: the
// form S3 stores user metadata in when its value is not ASCII.
#ifndef LUMO_PLATFORM_S3_HEADER_WORDS_H_
#define LUMO_PLATFORM_S3_HEADER_WORDS_H_

#include <string>
#include <string_view>

namespace lumo::s3 {

// value as it is when every byte is printable ASCII (or a tab); otherwise one
// encoded word "=?UTF-8?B?<base64>?=" of its bytes.
std::string EncodeHeaderWord(std::string_view value);

// value with each encoded word "=?charset?B?...?=" or "=?charset?Q?...?="
// (charset UTF-8 or US-ASCII, any case) replaced by its bytes, and the white
// space between two adjacent words dropped; text that is no well-formed
// word is kept as it is.
std::string DecodeHeaderWords(std::string_view value);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_HEADER_WORDS_H_
