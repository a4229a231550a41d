"""The check of AWS Signature Version 4 header authentication on S3 requests."""

import hashlib
import hmac
import re
import time
from datetime import datetime, timezone
from urllib.parse import quote, unquote_to_bytes

from s3_replies import error_reply


MAX_SKEW_SECONDS = 15 * 60
SHA256_HEX = re.compile(r"^[0-9a-f]{64}$")


def uri_encode(text, safe=""):
    """Percent-encodes `text` as SigV4 does: all but A-Z a-z 0-9 - _ . ~."""
    return quote(text.encode("utf-8") if isinstance(text, str) else text,
                 safe=safe)


def canonical_query(raw_query):
    """Returns the SigV4 canonical query string of a raw query string."""
    pairs = []
    for piece in raw_query.split("&"):
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((uri_encode(unquote_to_bytes(name)),
                      uri_encode(unquote_to_bytes(value))))
    return "&".join(f"{k}={v}" for k, v in sorted(pairs))


def hmac_sha256(key, text):
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()


class SigV4Verifier:
    """Checks the AWS Signature Version 4 header authentication of S3 requests."""

    def __init__(self, access_key, secret_key):
        self.access_key = access_key
        self.secret_key = secret_key

    def verify(self, method, raw_path, raw_query, headers, body):
        """Returns (error Reply or None, signed region)."""
        auth = headers.get("authorization")
        if not auth and "X-Amz-Signature" in query_params(raw_query):
            return self.verify_query(method, raw_path, raw_query, headers)
        if not auth:
            return error_reply(403, "AccessDenied", "Access Denied", method), ""
        match = re.match(r"^AWS4-HMAC-SHA256\s+(.*)$", auth.strip())
        if not match:
            return error_reply(400, "InvalidArgument",
                               "Unsupported Authorization Type", method), ""
        fields = {}
        for part in match.group(1).split(","):
            name, _, value = part.strip().partition("=")
            fields[name] = value
        scope = fields.get("Credential", "").split("/")
        signed_names = fields.get("SignedHeaders", "")
        provided = fields.get("Signature", "")
        if len(scope) != 5 or not signed_names or not provided:
            return error_reply(
                400, "AuthorizationHeaderMalformed",
                "The authorization header is malformed; the authorization "
                "header requires three components: Credential, SignedHeaders, "
                "and Signature.", method), ""
        key_id, date, region, service, terminal = scope
        if key_id != self.access_key:
            return error_reply(
                403, "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our "
                "records.", method, [("AWSAccessKeyId", key_id)]), region
        amz_date = headers.get("x-amz-date", "")
        try:
            stamp = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
                tzinfo=timezone.utc)
        except ValueError:
            return error_reply(
                403, "AccessDenied",
                "AWS authentication requires a valid Date or x-amz-date "
                "header", method), region
        if (date != amz_date[:8] or service != "s3" or
                terminal != "aws4_request"):
            return error_reply(
                400, "AuthorizationHeaderMalformed",
                "The authorization header is malformed; the credential scope "
                f"'{'/'.join(scope[1:])}' does not match the request.",
                method), region
        skew = abs(time.time() - stamp.timestamp())
        if skew > MAX_SKEW_SECONDS:
            return error_reply(
                403, "RequestTimeTooSkewed",
                "The difference between the request time and the current "
                "time is too large.", method,
                [("RequestTime", amz_date),
                 ("ServerTime", datetime.now(timezone.utc).strftime(
                     "%Y-%m-%dT%H:%M:%SZ")),
                 ("MaxAllowedSkewMilliseconds", str(MAX_SKEW_SECONDS * 1000))]
            ), region
        names = signed_names.split(";")
        unsigned = sorted(n for n in headers
                          if (n.startswith("x-amz-") or n == "host") and
                          n not in names)
        if unsigned:
            return error_reply(
                403, "AccessDenied",
                "There were headers present in the request which were not "
                "signed", method, [("HeadersNotSigned", ", ".join(unsigned))]
            ), region
        content_sha = headers.get("x-amz-content-sha256")
        if content_sha is None:
            return error_reply(
                400, "InvalidRequest",
                "Missing required header for this request: "
                "x-amz-content-sha256", method), region
        if content_sha not in ("UNSIGNED-PAYLOAD",
                               "STREAMING-UNSIGNED-PAYLOAD-TRAILER"):
            if not SHA256_HEX.match(content_sha):
                return error_reply(
                    400, "InvalidArgument",
                    "x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a valid "
                    "sha256 value.", method), region
            computed = hashlib.sha256(body).hexdigest()
            if computed != content_sha:
                return error_reply(
                    400, "XAmzContentSHA256Mismatch",
                    "The provided 'x-amz-content-sha256' header does not "
                    "match what was computed.", method,
                    [("ClientComputedContentSHA256", content_sha),
                     ("S3ComputedContentSHA256", computed)]), region
        return self._check_signature(method, raw_path, canonical_query(raw_query), headers,
                                     names, content_sha, amz_date, scope, provided)

    def _check_signature(self, method, raw_path, query, headers, names, payload_hash,
                         amz_date, scope, provided):
        """Returns (SignatureDoesNotMatch Reply or None, signed region)."""
        key_id, date, region, service, terminal = scope
        signed_names = ";".join(names)
        canonical_headers = "".join(
            f"{n}:{' '.join(headers.get(n, '').split())}\n" for n in names)
        canonical = "\n".join([method, raw_path, query,
                               canonical_headers, signed_names, payload_hash])
        string_to_sign = "\n".join([
            "AWS4-HMAC-SHA256", amz_date, "/".join(scope[1:]),
            hashlib.sha256(canonical.encode("utf-8",
                                            "surrogateescape")).hexdigest()])
        key = ("AWS4" + self.secret_key).encode("utf-8")
        for part in (date, region, service, terminal):
            key = hmac_sha256(key, part)
        expected = hmac.new(key, string_to_sign.encode("utf-8"),
                            hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, provided):
            return error_reply(
                403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the "
                "signature you provided. Check your key and signing method.",
                method,
                [("AWSAccessKeyId", key_id), ("StringToSign", string_to_sign),
                 ("SignatureProvided", provided),
                 ("CanonicalRequest", canonical)]), region
        return None, region

    def verify_query(self, method, raw_path, raw_query, headers):
        """Checks a query-signed (presigned) request: the X-Amz-* parameters,
        its expiry, and the signature over the query without X-Amz-Signature.
        Returns (error Reply or None, signed region)."""
        params = query_params(raw_query)

        def malformed(message, region=""):
            return error_reply(400, "AuthorizationQueryParametersError", message, method), region

        needed = ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                  "X-Amz-SignedHeaders", "X-Amz-Signature")
        if any(n not in params for n in needed):
            return malformed("Query-string authentication version 4 requires the "
                             "X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, X-Amz-Date, "
                             "X-Amz-SignedHeaders, and X-Amz-Expires parameters.")
        if params["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
            return malformed("X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"")
        scope = params["X-Amz-Credential"].split("/")
        if len(scope) != 5:
            return malformed("Error parsing the X-Amz-Credential parameter.")
        key_id, date, region, service, terminal = scope
        if key_id != self.access_key:
            return error_reply(
                403, "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our records.", method,
                [("AWSAccessKeyId", key_id)]), region
        amz_date = params["X-Amz-Date"]
        try:
            stamp = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
        except ValueError:
            return malformed("X-Amz-Date must be in the ISO8601 Long Format "
                             "\"yyyyMMdd'T'HHmmss'Z'\"", region)
        if date != amz_date[:8] or service != "s3" or terminal != "aws4_request":
            return malformed("Error parsing the X-Amz-Credential parameter; the credential "
                             "scope does not match the request.", region)
        expires = params["X-Amz-Expires"]
        if not expires.isdigit():
            return malformed("X-Amz-Expires should be a number", region)
        if not 0 < int(expires) <= 604800:
            return malformed("X-Amz-Expires must be less than a week (in seconds) that is "
                             "604800", region)
        now = time.time()
        if stamp.timestamp() - now > MAX_SKEW_SECONDS:
            return error_reply(403, "AccessDenied", "Request is not valid yet", method), region
        if now > stamp.timestamp() + int(expires):
            return error_reply(
                403, "AccessDenied", "Request has expired", method,
                [("X-Amz-Expires", expires),
                 ("Expires", datetime.fromtimestamp(stamp.timestamp() + int(expires),
                                                    timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")),
                 ("ServerTime", datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))]
            ), region
        names = params["X-Amz-SignedHeaders"].split(";")
        if "host" not in names:
            return malformed("X-Amz-SignedHeaders must contain host", region)
        unsigned = sorted(n for n in headers if n.startswith("x-amz-") and n not in names)
        if unsigned:
            return error_reply(
                403, "AccessDenied",
                "There were headers present in the request which were not signed", method,
                [("HeadersNotSigned", ", ".join(unsigned))]), region
        query = canonical_query("&".join(
            piece for piece in raw_query.split("&")
            if unquote_to_bytes(piece.partition("=")[0]) != b"X-Amz-Signature"))
        payload_hash = headers.get("x-amz-content-sha256", "UNSIGNED-PAYLOAD")
        return self._check_signature(method, raw_path, query, headers, names, payload_hash,
                                     amz_date, scope, params["X-Amz-Signature"])


def query_params(raw_query):
    """The parameters of a raw query string, decoded, by name (the last of a repeated name)."""
    params = {}
    for piece in raw_query.split("&"):
        if piece:
            name, _, value = piece.partition("=")
            params[unquote_to_bytes(name).decode("utf-8", "replace")] = \
                unquote_to_bytes(value).decode("utf-8", "replace")
    return params
