"""Calls into moto's S3 server and reads of its store."""

import io
import re
from urllib.parse import quote, unquote_to_bytes

from s3_replies import Reply


# moto keeps one S3 backend per partition (cn-* regions are a partition of
# their own); every request reaches moto signed for this one region so that
# all clients see the same buckets whatever region they signed for.
MOTO_REGION = "us-east-1"
PRINTABLE_ASCII = "".join(chr(c) for c in range(32, 127))


def routable_path(path_info):
    """PATH_INFO as moto's routes can match it. Its rules match the key with
    "." (any character but a line feed), so a key holding one would be
    answered 404; moto reads the key itself from RAW_URI, which keeps it."""
    return path_info.replace("\n", " ")
CREDENTIAL_REGION = re.compile(r"(Credential=[^/,\s]+/\d{8}/)[^/,\s]*(/)")


def moto_bucket(name):
    """moto's bucket of that name (in any account or partition), or None."""
    from moto.s3.models import s3_backends
    for account_backends in list(s3_backends.values()):
        for backend in account_backends.values():
            found = backend.buckets.get(name)
            if found is not None:
                return found
    return None


class MotoCalls:
    """Requests of the application (LumoApp) passed on to moto."""

    @staticmethod
    def _moto_environ(environ, body):
        env = dict(environ)
        env["wsgi.input"] = io.BytesIO(body)
        env["CONTENT_LENGTH"] = str(len(body))
        env.pop("wsgi.input_terminated", None)
        env.pop("HTTP_TRANSFER_ENCODING", None)
        env["PATH_INFO"] = routable_path(env.get("PATH_INFO", ""))
        if "HTTP_AUTHORIZATION" in env:
            env["HTTP_AUTHORIZATION"] = CREDENTIAL_REGION.sub(
                rf"\g<1>{MOTO_REGION}\g<2>", env["HTTP_AUTHORIZATION"])
        if "HTTP_X_AMZ_COPY_SOURCE" in env:
            # moto reads header bytes as latin-1; S3 reads UTF-8 text, and
            # still percent-decodes the copy source.
            env["HTTP_X_AMZ_COPY_SOURCE"] = quote(
                env["HTTP_X_AMZ_COPY_SOURCE"].encode("latin-1"),
                safe=PRINTABLE_ASCII)
        return env

    @staticmethod
    def _sub_environ(moto_env, method, raw_path, raw_query=""):
        env = dict(moto_env)
        env["REQUEST_METHOD"] = method
        env["PATH_INFO"] = routable_path(unquote_to_bytes(raw_path).decode("latin-1"))
        env["QUERY_STRING"] = raw_query
        uri = raw_path + ("?" + raw_query if raw_query else "")
        env["RAW_URI"] = env["REQUEST_URI"] = uri
        env["wsgi.input"] = io.BytesIO(b"")
        env["CONTENT_LENGTH"] = "0"
        env.pop("CONTENT_TYPE", None)
        return env

    def _call_moto(self, env):
        captured = {}

        def start_response(status, headers, exc_info=None):
            captured["status"] = int(status.split(None, 1)[0])
            captured["headers"] = headers
            return lambda data: None

        result = self._moto(env, start_response)
        try:
            body = b"".join(result)
        finally:
            if hasattr(result, "close"):
                result.close()
        return Reply(captured["status"], captured["headers"], body)
