// The flags of what a written object carries (--metadata, --cache-control,
// --storage, --tag, --acl, --sse and the customer keys): their declarations,
// shared by every command that writes objects, and their reading.
#ifndef LUMO_LIBRARY_COMMANDS_OBJECT_HEADER_FLAGS_H_
#define LUMO_LIBRARY_COMMANDS_OBJECT_HEADER_FLAGS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "library/object_headers.h"
#include "platform/cli/cli.h"
#include "platform/error.h"

namespace lumo {

// The flag of a customer key file: the key of the objects written or read.
inline constexpr char kCustomerKeyFlag[] = "sse-c-key-file";
// The flag of the customer key of a copy's source on the service.
inline constexpr char kSourceCustomerKeyFlag[] = "sse-c-source-key-file";

// The declarations of the flags of a command that writes objects; with
// copies on the service, --sse-c-source-key-file too.
std::vector<cli::Flag> ObjectHeaderFlags(bool copies_on_service);
// The declaration of --sse-c-key-file for a command that reads objects.
cli::Flag CustomerKeyFlag();

// What the flags of ObjectHeaderFlags(copies_on_service) give, checked
// (CheckObjectHeaders, and CheckCustomerKeyTransport for endpoint when a
// customer key is given), before any request: a metadata or tag flag
// without "=", a key file that cannot be read or does not hold 32 bytes, or
// a refused header is an error naming the flag.
Result<ObjectHeaders> ObjectHeadersFromFlags(const cli::Context& ctx, bool copies_on_service,
                                             std::string_view endpoint);

// The customer key of --sse-c-key-file when given (checked against endpoint
// as above); nullopt when the flag is not given; the error of a key file that
// cannot be read or is not 32 bytes.
Result<std::optional<CustomerKey>> CustomerKeyFromFlag(const cli::Context& ctx,
                                                       std::string_view endpoint);

}  // namespace lumo

#endif  // LUMO_LIBRARY_COMMANDS_OBJECT_HEADER_FLAGS_H_
