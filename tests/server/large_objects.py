"""Large objects: GetObject and UploadPartCopy read in place, the single-request
limit, and the patches that spare moto and werkzeug copies of large bodies."""

import hashlib
import io
import re
from datetime import datetime, timezone
from urllib.parse import unquote
from xml.sax.saxutils import escape

from moto_backend import moto_bucket
from s3_replies import Reply, error_reply, xml_reply


# Objects at least this large are read in place from moto's stored body, a
# slice at a time, for GetObject and UploadPartCopy: moto would read the whole
# body for every request, so that a ranged download of a large object cost
# the service the object's size for every range.
IN_PLACE_SIZE = 8 << 20
SLICE_SIZE = 1 << 20
BYTE_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


class LargeObjects:
    """The large-object part of the application (LumoApp)."""

    @staticmethod
    def _stored_key(bucket, key):
        """moto's current version of bucket/key, or None."""
        found = moto_bucket(bucket)
        return None if found is None else found.keys.get(key)

    @staticmethod
    def _copy_source(headers):
        """(bucket, key) of the x-amz-copy-source header, or None when it
        names a version or cannot be read."""
        source = unquote(headers.get("x-amz-copy-source", ""))
        if "?" in source or "/" not in source.lstrip("/"):
            return None
        bucket, key = source.lstrip("/").split("/", 1)
        return bucket, key

    def _refuse_too_large(self, bucket, names, headers, body):
        """EntityTooLarge for a single PutObject or CopyObject above the set
        limit; None otherwise."""
        with self._lock:
            limit = self._single_request_limit
        if limit is None or names:
            return None
        if "x-amz-copy-source" in headers:
            source = self._copy_source(headers)
            stored = source and self._stored_key(*source)
            size = stored.size if stored else 0
        else:
            size = len(body)
        if size <= limit:
            return None
        return error_reply(400, "EntityTooLarge",
                           "Your proposed upload exceeds the maximum allowed size",
                           extra=[("ProposedSize", str(size)),
                                  ("MaxSizeAllowed", str(limit))])

    @staticmethod
    def _read_slices(stored, first, last):
        """The bytes first..last of a stored object, a slice at a time."""
        position = first
        while position <= last:
            with stored.lock:
                stored._value_buffer.seek(position)
                chunk = stored._value_buffer.read(min(SLICE_SIZE, last + 1 - position))
            if not chunk:
                raise IOError("the stored object ended early")
            position += len(chunk)
            yield chunk

    @staticmethod
    def _byte_range(text, size):
        """(first, last) of a single "bytes=a-b" range within size bytes, or
        None for anything else (moto answers those)."""
        match = BYTE_RANGE.match(text.strip())
        if not match or not (match.group(1) or match.group(2)):
            return None
        if match.group(1):
            first = int(match.group(1))
            last = int(match.group(2)) if match.group(2) else size - 1
        else:
            first, last = max(0, size - int(match.group(2))), size - 1
        last = min(last, size - 1)
        return (first, last) if first <= last else None

    def _upload_part_copy(self, moto_env, raw_path, raw_query, headers):
        """UploadPartCopy from a large object as UploadPart of the source's
        range, read in place; None to let moto answer."""
        source = self._copy_source(headers)
        stored = source and self._stored_key(*source)
        if not stored or stored.size < IN_PLACE_SIZE:
            return None
        wanted = headers.get("x-amz-copy-source-if-match")
        if wanted is not None and wanted.strip('"') != stored.etag.strip('"'):
            return error_reply(412, "PreconditionFailed",
                               "At least one of the pre-conditions you specified did not hold",
                               extra=[("Condition", "x-amz-copy-source-If-Match")])
        span = (0, stored.size - 1)
        if "x-amz-copy-source-range" in headers:
            span = self._byte_range(headers["x-amz-copy-source-range"], stored.size)
            if span is None:
                return None
        data = b"".join(self._read_slices(stored, *span))
        env = self._sub_environ(moto_env, "PUT", raw_path, raw_query)
        for name in list(env):
            if name.startswith("HTTP_X_AMZ_COPY_SOURCE") or name == "HTTP_CONTENT_MD5":
                env.pop(name)
        env["wsgi.input"] = io.BytesIO(data)
        env["CONTENT_LENGTH"] = str(len(data))
        reply = self._call_moto(env)
        if reply.status != 200:
            return reply
        etag = next((v for k, v in reply.headers if k.lower() == "etag"), "")
        modified = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        return xml_reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n'
                         f"<CopyPartResult><LastModified>{modified}</LastModified>"
                         f"<ETag>{escape(etag)}</ETag></CopyPartResult>")

    def _get_in_place(self, moto_env, raw_path, bucket, key, headers):
        """GetObject of a large object, read in place a slice at a time
        (moto's HEAD gives the headers and checks the conditions); None to
        let moto answer."""
        stored = self._stored_key(bucket, key)
        if stored is None or stored.size < IN_PLACE_SIZE or \
                any(name.startswith("x-amz-server-side-encryption-customer") for name in headers):
            return None
        span = (0, stored.size - 1)
        if "range" in headers:
            span = self._byte_range(headers["range"], stored.size)
            if span is None:
                return None
        env = self._sub_environ(moto_env, "HEAD", raw_path)
        env.pop("HTTP_RANGE", None)  # the conditions stay, copied with the rest
        head = self._call_moto(env)
        if head.status != 200:
            return None  # moto's GET answers with its error body
        reply = Reply(206 if "range" in headers else 200, head.headers)
        reply.set_header("Content-Length", str(span[1] + 1 - span[0]))
        if "range" in headers:
            reply.set_header("Content-Range", f"bytes {span[0]}-{span[1]}/{stored.size}")
            # A checksum of the whole object does not describe a range; S3
            # sends none with one.
            for name, _ in list(reply.headers):
                if name.lower().startswith("x-amz-checksum-"):
                    reply.set_header(name, None)
        reply.body = self._read_slices(stored, *span)
        return reply


def read_rest_at_once(stream):
    """werkzeug's LimitedStream.readall, in one read of the stream below
    instead of 64 KiB reads appended to a growing buffer: the io.BytesIO of
    our bodies then gives its bytes without a copy (a copy of a body of
    hundreds of MiB costs a second here)."""
    if stream.is_exhausted:
        stream.on_exhausted()
        return b""
    data = stream._stream.read(stream.limit - stream._pos)
    stream._pos += len(data)
    return data


def complete_without_copies(original):
    """moto's FakeMultipart.complete, for an upload without additional
    checksums, joining the parts once instead of appending each to a growing
    buffer and copying the whole again for a checksum nobody asked for
    (seconds for an object of hundreds of MiB)."""
    from moto.s3.exceptions import EntityTooSmall, InvalidPart, MalformedXML
    from moto.s3.models import S3_UPLOAD_PART_MIN_SIZE

    def complete(self, body):
        if self.metadata.get("x-amz-checksum-algorithm"):
            return original(self, body)
        pieces, md5s, last = [], bytearray(), None
        for number, etag in body:
            part = self.parts.get(number)
            if part is None or part.etag.replace('"', "") != etag.replace('"', ""):
                raise InvalidPart()
            if last is not None and last.contentsize < S3_UPLOAD_PART_MIN_SIZE:
                raise EntityTooSmall()
            md5s += bytes.fromhex(part.etag.replace('"', ""))
            pieces.append(part.value)
            last = part
        if not pieces:
            raise MalformedXML
        return b"".join(pieces), f"{hashlib.md5(md5s).hexdigest()}-{len(pieces)}", None
    return complete
