// The variables that tune the S3 client for every command of a run.
#ifndef LUMO_PLATFORM_S3_CLIENT_ENVIRONMENT_H_
#define LUMO_PLATFORM_S3_CLIENT_ENVIRONMENT_H_

#include "platform/error.h"
#include "platform/s3/client.h"
#include "platform/s3/credentials.h"

namespace lumo::s3 {

// Sets settings->max_attempts from AWS_MAX_ATTEMPTS and settings->ca_bundle
// from AWS_CA_BUNDLE (a PEM file of certificate authorities that replaces
// the system's; empty or unset: the system's). An invalid number, or a
// bundle that is missing, unreadable, not a regular file, empty or without
// a PEM certificate, is an error naming the variable and the file; settings
// is then left as it was.
Error ApplyClientEnvironment(const EnvGetter& getenv, ClientSettings* settings);

}  // namespace lumo::s3

#endif  // LUMO_PLATFORM_S3_CLIENT_ENVIRONMENT_H_
