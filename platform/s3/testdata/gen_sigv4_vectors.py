#!/usr/bin/env python3
"""Prints SigV4 expectations computed by botocore for path-style S3 requests.

The output is the body of the C++ table kBotocoreCases in
platform/s3/signer_test.cc; to regenerate, run
  python3 platform/s3/testdata/gen_sigv4_vectors.py
paste the output between the table's braces and run clang-format on the file.

Each request is signed by botocore.auth.S3SigV4Auth.add_auth at a fixed time
(botocore.auth.get_current_datetime is replaced for the run). The headers
given to botocore are exactly the ones our client signs: host (derived by
botocore from the URL), x-amz-date, x-amz-content-sha256 and, with a session
token, x-amz-security-token (all three set by botocore itself), plus the
case's own x-amz-* and content-type headers.

Encoding is done here, independently of the C++ code:
- The path is "/" + bucket + "/" + urllib.parse.quote(key, safe="/~").
  S3SigV4Auth takes the URL's path verbatim (it neither normalises nor
  re-encodes it), so that string is what is signed; the script checks it came
  through unchanged and prints it so the test can compare CanonicalUri with it.
- The query parameters are handed to botocore unencoded as request.params;
  botocore then encodes each name and value with quote(safe="-_.~") and sorts
  the pairs. (Given an already-encoded query in the URL instead, botocore
  only splits and sorts it without re-encoding; the script checks that both
  routes agree for every case.) The query printed is botocore's canonical one.
"""

import datetime
import hashlib
import sys
from urllib.parse import quote, urlsplit

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

ENDPOINT = "http://127.0.0.1:9000"
REGION = "cn-east-1"
WHEN = datetime.datetime(2024, 6, 11, 9, 30, 15)
ACCESS_KEY = "AKIDLUMOTEST"
SECRET_KEY = "lumoTestSecret/K7MDENG+bPxRfiCYEXAMPLEKEY"
SESSION_TOKEN = "FQoGZXIvYXdzEXAMPLE//token+with/slashes=="

# name, method, bucket, key, query params, extra headers, body, unsigned, token
CASES = [
    ("list buckets", "GET", "", "", [], [], b"", False, False),
    ("key with space", "GET", "b", "my file.txt", [], [], b"", False, False),
    ("key with plus and equals", "GET", "b", "a+b=c.txt", [], [], b"", False, False),
    ("key with tilde", "GET", "b", "~user/x~y", [], [], b"", False, False),
    ("key with percent", "GET", "b", "100%/done%20.txt", [], [], b"", False, False),
    ("unicode key", "GET", "b", "fotos/ñandú.jpg", [], [], b"", False, False),
    ("double slash kept", "GET", "b", "a//b", [], [], b"", False, False),
    ("leading slash kept", "GET", "b", "/x", [], [], b"", False, False),
    ("trailing slash kept", "HEAD", "b", "dir/", [], [], b"", False, False),
    ("dot segments kept", "GET", "b", "./a/../b", [], [], b"", False, False),
    ("delete object", "DELETE", "b", "dir/sub/file name.txt", [], [], b"", False, False),
    ("region catalogue", "GET", "", "", [("globalConfig", "")], [], b"", False, False),
    ("line stats empty range", "GET", "", "",
     [("stats", "true"), ("line", "true"), ("start", ""), ("end", "")], [], b"", False, False),
    ("line stats with range", "GET", "", "",
     [("stats", "true"), ("line", "true"), ("start", "2024-01-01 00:00"), ("end", "2024/02/01")],
     [], b"", False, False),
    ("list objects marker", "GET", "b", "",
     [("prefix", ""), ("marker", "a+b/c d"), ("max-keys", "0"), ("delimiter", "")],
     [], b"", False, False),
    ("list objects delimiter", "GET", "b", "",
     [("prefix", "fotos/ñ"), ("max-keys", "1000"), ("delimiter", "/"), ("marker", "")],
     [], b"", False, False),
    ("create bucket with storage class", "PUT", "newbucket", "", [],
     [("X-Amz-Storage-Class", "line")], b"", False, False),
    ("copy object", "PUT", "dst", "copy of a.txt", [],
     [("Content-Type", "text/plain"), ("x-amz-copy-source", "/src/a b.txt"),
      ("x-amz-metadata-directive", "REPLACE")], b"", False, False),
    ("put object in memory", "PUT", "b", "notes.txt", [],
     [("Content-Type", "text/plain; charset=utf-8")], b"hello, lumo\n", False, False),
    ("put object streamed", "PUT", "b", "fotos/ñandú.jpg", [],
     [("Content-Type", "image/jpeg")], b"\xff\xd8\xff\xe0 not hashed", True, False),
    ("header blanks collapsed", "PUT", "b", "meta.txt", [],
     [("X-Amz-Meta-Note", "  two   spaces\tand a tab  ")], b"x", False, False),
    ("session token list buckets", "GET", "", "", [], [], b"", False, True),
    ("session token streamed put", "PUT", "b", "big file.bin", [],
     [("Content-Type", "application/octet-stream")], b"data", True, True),
]


def c_string(s):
    if isinstance(s, bytes):
        # Octal escapes end after three digits, so no following text is swallowed.
        return '"' + "".join(chr(b) if 0x20 <= b < 0x7F and b not in (0x22, 0x5C)
                             else "\\%03o" % b for b in s) + '"'
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t") + '"'


def c_pairs(pairs):
    return "{" + ", ".join("{%s, %s}" % (c_string(n), c_string(v)) for n, v in pairs) + "}"


def main():
    botocore.auth.get_current_datetime = lambda *args, **kwargs: WHEN
    for name, method, bucket, key, params, headers, body, unsigned, token in CASES:
        path = "/"
        if bucket:
            path += bucket
            if key:
                path += "/" + quote(key, safe="/~")
        creds = Credentials(ACCESS_KEY, SECRET_KEY, SESSION_TOKEN if token else None)
        auth = botocore.auth.S3SigV4Auth(creds, "s3", REGION)
        request = AWSRequest(method=method, url=ENDPOINT + path, headers=dict(headers),
                             data=body, params=list(params))
        if unsigned:
            request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
        auth.add_auth(request)

        # Recompute the steps with add_auth's headers, less the Authorization
        # header it added (botocore would sign that too), to print the hash of
        # the canonical request and to check it is the one add_auth signed.
        authorization = request.headers["Authorization"]
        del request.headers["Authorization"]
        assert urlsplit(request.url).path == path, name
        canonical_request = auth.canonical_request(request)
        signature = auth.signature(auth.string_to_sign(request, canonical_request), request)
        assert authorization.endswith("Signature=" + signature), name
        query = auth.canonical_query_string(request)
        encoded_url = ENDPOINT + path + "?" + "&".join(
            quote(n, safe="-_.~") + "=" + quote(v, safe="-_.~") for n, v in params)
        assert auth._canonical_query_string_url(urlsplit(encoded_url)) == query, name
        payload = request.headers["X-Amz-Content-SHA256"]
        assert payload == ("UNSIGNED-PAYLOAD" if unsigned else hashlib.sha256(body).hexdigest())

        print("    {%s," % c_string(name))
        print("     %s, %s, %s," % (c_string(method), c_string(bucket), c_string(key)))
        print("     %s," % c_pairs(params))
        print("     %s," % c_pairs(headers))
        print("     %s, %s, %s," % (c_string(body), "true" if unsigned else "false",
                                     "true" if token else "false"))
        print("     %s, %s," % (c_string(path), c_string(query)))
        print("     %s," % c_string(hashlib.sha256(canonical_request.encode()).hexdigest()))
        print("     %s}," % c_string(authorization))
    return 0


if __name__ == "__main__":
    sys.exit(main())
