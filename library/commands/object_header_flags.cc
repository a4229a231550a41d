// The flags of what a written object carries, declared and read.
#include "library/commands/object_header_flags.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/file_io.h"

namespace lumo {
namespace {

using cli::FlagKind;

// The pairs of a repeatable KEY=VALUE flag, split at the first "=".
Result<std::vector<std::pair<std::string, std::string>>> Pairs(const cli::Context& ctx,
                                                               std::string_view flag) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& word : ctx.StringList(flag)) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      return Error::New(fmt::format("invalid --{} \"{}\": want KEY=VALUE", flag, word));
    }
    out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return out;
}

std::optional<std::string> Optional(const cli::Context& ctx, std::string_view flag) {
  std::string value = ctx.String(flag);
  if (value.empty()) return std::nullopt;
  return value;
}

// The customer key in the file the flag names; nullopt when not given.
Result<std::optional<CustomerKey>> KeyOfFlag(const cli::Context& ctx, std::string_view flag,
                                             std::string_view endpoint) {
  const std::string path = ctx.String(flag);
  if (path.empty()) return std::optional<CustomerKey>();
  if (Error err = CheckCustomerKeyTransport(endpoint)) return err;
  Result<std::string> bytes = ReadWholeFile(path);
  if (bytes.error)
    return bytes.error.WithMessage(fmt::format("--{}: {}", flag, bytes.error.message()));
  Result<CustomerKey> key = CustomerKeyOf(bytes.value, fmt::format("--{} {}", flag, path));
  if (key.error) return key.error;
  return std::optional<CustomerKey>(std::move(key.value));
}

}  // namespace

std::vector<cli::Flag> ObjectHeaderFlags(bool copies_on_service) {
  std::vector<cli::Flag> flags = {
      {"metadata", FlagKind::kStringList,
       "user metadata KEY=VALUE of each object written (x-amz-meta-KEY); repeat for more"},
      {"cache-control", FlagKind::kString, "the Cache-Control header of each object written"},
      {"content-disposition", FlagKind::kString,
       "the Content-Disposition header of each object written"},
      {"content-encoding", FlagKind::kString, "the Content-Encoding header of each object written"},
      {"content-language", FlagKind::kString, "the Content-Language header of each object written"},
      {"storage", FlagKind::kString,
       "the storage class of each object written, such as STANDARD or STANDARD_IA"},
      {"tag", FlagKind::kStringList, "a tag KEY=VALUE of each object written; repeat for more"},
      {"acl", FlagKind::kString,
       "the canned ACL of each object written: private, public-read, public-read-write, "
       "authenticated-read, bucket-owner-read or bucket-owner-full-control"},
      {"sse", FlagKind::kString,
       "encrypt each object written on the service with its key: AES256 or aws:kms"},
      {"sse-kms-key-id", FlagKind::kString, "the KMS key of --sse aws:kms"},
      {kCustomerKeyFlag, FlagKind::kString,
       "a file of 32 bytes: the customer key (SSE-C) each object written, and read, is "
       "encrypted with"},
  };
  if (copies_on_service) {
    flags.push_back({kSourceCustomerKeyFlag, FlagKind::kString,
                     "a file of 32 bytes: the customer key (SSE-C) of the source of a copy on "
                     "the service"});
  }
  return flags;
}

cli::Flag CustomerKeyFlag() {
  return {kCustomerKeyFlag, FlagKind::kString,
          "a file of 32 bytes: the customer key (SSE-C) the object is encrypted with"};
}

Result<ObjectHeaders> ObjectHeadersFromFlags(const cli::Context& ctx, bool copies_on_service,
                                             std::string_view endpoint) {
  ObjectHeaders headers{.cache_control = Optional(ctx, "cache-control"),
                        .content_disposition = Optional(ctx, "content-disposition"),
                        .content_encoding = Optional(ctx, "content-encoding"),
                        .content_language = Optional(ctx, "content-language"),
                        .storage_class = Optional(ctx, "storage"),
                        .acl = Optional(ctx, "acl"),
                        .sse = Optional(ctx, "sse"),
                        .sse_kms_key_id = Optional(ctx, "sse-kms-key-id")};
  auto metadata = Pairs(ctx, "metadata");
  if (metadata.error) return metadata.error;
  headers.metadata = std::move(metadata.value);
  auto tags = Pairs(ctx, "tag");
  if (tags.error) return tags.error;
  headers.tags = std::move(tags.value);
  auto key = KeyOfFlag(ctx, kCustomerKeyFlag, endpoint);
  if (key.error) return key.error;
  headers.customer_key = std::move(key.value);
  if (copies_on_service) {
    auto source_key = KeyOfFlag(ctx, kSourceCustomerKeyFlag, endpoint);
    if (source_key.error) return source_key.error;
    headers.source_customer_key = std::move(source_key.value);
  }
  if (Error err = CheckObjectHeaders(headers)) return err;
  return headers;
}

Result<std::optional<CustomerKey>> CustomerKeyFromFlag(const cli::Context& ctx,
                                                       std::string_view endpoint) {
  return KeyOfFlag(ctx, kCustomerKeyFlag, endpoint);
}

}  // namespace lumo
