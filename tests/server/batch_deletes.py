"""DeleteObjects with S3's Content-MD5 check, keys refused on demand, and
synthetic buckets whose keys are made up as they are listed and removed."""

import base64
import hashlib
import re
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from s3_replies import S3_NS, control_references, error_reply, xml_reply

# A carriage return written raw would reach the client as a line feed.
_KEY_ENTITIES = {"\r": "&#13;"}


def _keys_of(body):
    """The keys of a <Delete> document, in order; None when it is not one."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    if root.tag.split("}")[-1] != "Delete":
        return None
    keys = []
    for obj in root:
        if obj.tag.split("}")[-1] != "Object":
            continue
        for field in obj:
            if field.tag.split("}")[-1] == "Key":
                keys.append(field.text or "")
    return keys


def _moto_backend(bucket):
    from moto.s3.models import s3_backends
    return next((b for account in list(s3_backends.values()) for b in account.values()
                 if bucket in b.buckets), None)


class BatchDeletes:
    """The DeleteObjects part of the application (LumoApp)."""

    def _reset_batch_options(self):
        # Keys matching this pattern are refused (AccessDenied) in DeleteObjects replies.
        self._refuse_batch_keys = None
        # {bucket: count}: buckets whose keys "0000000".. are listed without being
        # stored, and removed without being looked up.
        self._synthetic = {}
        self._synthetic_removed = 0

    def _set_batch_options(self, data):
        """Applies the batch options of an options control (under the lock)."""
        if "refuse_batch_keys" in data:
            pattern = data["refuse_batch_keys"]
            self._refuse_batch_keys = None if pattern is None else re.compile(pattern)
        if "synthetic_bucket" in data:
            synthetic = data["synthetic_bucket"]
            self._synthetic[str(synthetic["name"])] = int(synthetic["count"])
            self._synthetic_removed = 0

    def _synthetic_state(self):
        with self._lock:
            return {"removed": self._synthetic_removed}

    def _delete_objects(self, bucket, headers, body):
        """DeleteObjects: every key removed or refused, each named in the reply."""
        given = headers.get("content-md5")
        if given is None:
            return error_reply(400, "InvalidRequest",
                               "Missing required header for this request: Content-MD5", "POST")
        try:
            digest = base64.b64decode(given, validate=True)
        except ValueError:
            digest = b""
        if digest != hashlib.md5(body).digest():
            return error_reply(400, "BadDigest",
                               "The Content-MD5 you specified did not match what we received.",
                               "POST")
        keys = _keys_of(body)
        if keys is None or not keys or len(keys) > 1000:
            return error_reply(400, "MalformedXML",
                               "The XML you provided was not well-formed or did not validate "
                               "against our published schema", "POST")
        with self._lock:
            refuse = self._refuse_batch_keys
            synthetic = bucket in self._synthetic
        backend = None if synthetic else _moto_backend(bucket)
        if not synthetic and backend is None:
            return error_reply(404, "NoSuchBucket", "The specified bucket does not exist",
                               "POST")
        parts = [f'<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult xmlns="{S3_NS}">']
        removed = 0
        for key in keys:
            if refuse is not None and refuse.search(key):
                parts.append(f"<Error><Key>{escape(key, _KEY_ENTITIES)}</Key><Code>AccessDenied</Code>"
                             "<Message>Access Denied</Message></Error>")
                continue
            if not synthetic:
                backend.delete_object(bucket, key)
            removed += 1
            parts.append(f"<Deleted><Key>{escape(key, _KEY_ENTITIES)}</Key></Deleted>")
        parts.append("</DeleteResult>")
        if synthetic:
            with self._lock:
                self._synthetic_removed += removed
        return xml_reply(200, control_references("".join(parts)))

    def _synthetic_list(self, bucket, params):
        """A listing page of a synthetic bucket, or None for other buckets."""
        with self._lock:
            count = self._synthetic.get(bucket)
        if count is None:
            return None
        prefix = params.get("prefix", "")
        marker = params.get("marker", "")
        max_keys = min(int(params.get("max-keys", "1000") or 1000), 1000)
        # Keys are 7-digit numbers; the first after the marker is found by search.
        low, high = 0, count
        while low < high:
            mid = (low + high) // 2
            if f"{mid:07d}" <= marker:
                low = mid + 1
            else:
                high = mid
        names = [f"{i:07d}" for i in range(low, min(count, low + max_keys + 1))]
        names = [n for n in names if n.startswith(prefix)]
        page, truncated = names[:max_keys], len(names) > max_keys
        parts = [f'<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="{S3_NS}">',
                 f"<Name>{bucket}</Name><Prefix>{escape(prefix)}</Prefix>"
                 f"<Marker>{escape(marker)}</Marker><MaxKeys>{max_keys}</MaxKeys>"
                 f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
        for name in page:
            parts.append(f"<Contents><Key>{name}</Key>"
                         "<LastModified>2026-01-01T00:00:00.000Z</LastModified>"
                         '<ETag>"d41d8cd98f00b204e9800998ecf8427e"</ETag><Size>0</Size>'
                         "<StorageClass>STANDARD</StorageClass></Contents>")
        parts.append("</ListBucketResult>")
        return xml_reply(200, "".join(parts))
