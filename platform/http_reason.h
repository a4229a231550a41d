// Standard HTTP reason phrases by status code.
#ifndef LUMO_PLATFORM_HTTP_REASON_H_
#define LUMO_PLATFORM_HTTP_REASON_H_

#include <string_view>

namespace lumo {

// The standard reason phrase of an HTTP status code ("No Content" for 204,
// "Not Found" for 404); empty for a code without a registered phrase.
std::string_view HttpReasonPhrase(int status);

}  // namespace lumo

#endif  // LUMO_PLATFORM_HTTP_REASON_H_
