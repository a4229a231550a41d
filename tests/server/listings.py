"""ListObjects (v1), answered from moto's key store and paged as S3 does it."""

import re
from xml.sax.saxutils import escape

from moto_backend import moto_bucket
from s3_replies import S3_NS, control_references, error_reply, xml_reply
from sigv4_check import uri_encode


LIST_QUERY_KEYS = {"prefix", "marker", "max-keys", "delimiter", "encoding-type"}
UPLOADS_QUERY_KEYS = {"uploads", "prefix", "key-marker", "upload-id-marker", "max-uploads",
                      "encoding-type"}
# The start moto gives every upload; `bucket uploads --older-than` is tested by it.
UPLOAD_INITIATED = "2010-11-10T20:48:33.000Z"
# The owner moto gives every listed object.
LISTED_OWNER = (("DisplayName", "webfile"),
                ("ID", "75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a"))


class Listings:
    """The listing part of the application (LumoApp)."""

    def _list_entries(self, moto_env, raw_path, bucket, prefix, marker, delimiter,
                      max_keys):
        """Returns (moto's error Reply or None, the page's entries): up to
        max_keys + 1 (name, moto's key, or None for a common prefix) after
        the marker, in order.

        Read from moto's key store itself: moto's own listing renders and
        sorts every key of the bucket for each page, which makes each page of
        a large bucket cost as much as hundreds of requests. Keys up to the
        marker never reach the page, nor do their common prefixes, which sort
        before them.
        """
        found = moto_bucket(bucket)
        if found is None:  # moto's own answer: NoSuchBucket
            return self._call_moto(self._sub_environ(moto_env, "GET", raw_path,
                                                     "max-keys=0")), None
        from moto.s3.models import FakeDeleteMarker
        names = sorted(name for name in dict.keys(found.keys)
                       if name > marker and name.startswith(prefix))
        entries = []
        for key_name in names:
            name, key = key_name, found.keys.get(key_name)
            if key is None or isinstance(key, FakeDeleteMarker):
                continue
            if delimiter:
                cut = key_name.find(delimiter, len(prefix))
                if cut >= 0:
                    name, key = key_name[:cut + len(delimiter)], None
            if name <= marker or (entries and entries[-1][0] == name):
                continue
            entries.append((name, key))
            if len(entries) > max_keys:
                break
        return None, entries

    def _list_uploads(self, moto_env, raw_path, bucket, params):
        """ListMultipartUploads with S3's paging and URL encoding of keys.

        moto's own answer ignores encoding-type and writes keys raw, so a
        carriage return in a key reaches the client as a line feed.
        """
        found = moto_bucket(bucket)
        if found is None:  # moto's own answer: NoSuchBucket
            return self._call_moto(self._sub_environ(moto_env, "GET", raw_path, "uploads"))
        prefix = params.get("prefix", "")
        key_marker = params.get("key-marker", "")
        id_marker = params.get("upload-id-marker", "")
        url_encoded = params.get("encoding-type") == "url"
        max_text = params.get("max-uploads", "")
        max_uploads = min(int(max_text), 1000) if re.fullmatch(r"\d{1,9}", max_text) else 1000
        # By key, then in the order the uploads began (moto's dict keeps it).
        uploads = sorted(((u.key_name, u.id) for u in list(found.multiparts.values())
                          if u.key_name.startswith(prefix)), key=lambda u: u[0].encode())
        if key_marker:
            after = [u for u in uploads if u[0].encode() > key_marker.encode()]
            same = [u for u in uploads if u[0] == key_marker]
            ids = [upload_id for _, upload_id in same]
            if id_marker in ids:
                after = same[ids.index(id_marker) + 1:] + after
            uploads = after
        page, truncated = uploads[:max_uploads], len(uploads) > max_uploads

        def text(value):
            return uri_encode(value, "/") if url_encoded else value

        parts = [f'<ListMultipartUploadsResult xmlns="{S3_NS}">']

        def add(tag, value):
            parts.append(f"<{tag}>{escape(value)}</{tag}>" if value else f"<{tag} />")

        add("Bucket", bucket)
        add("KeyMarker", text(key_marker))
        add("UploadIdMarker", id_marker)
        if truncated:
            add("NextKeyMarker", text(page[-1][0]))
            add("NextUploadIdMarker", page[-1][1])
        if prefix:
            add("Prefix", text(prefix))
        add("MaxUploads", str(max_uploads))
        add("IsTruncated", "true" if truncated else "false")
        if url_encoded:
            add("EncodingType", "url")
        for key_name, upload_id in page:
            parts.append("<Upload>")
            add("Key", text(key_name))
            add("UploadId", upload_id)
            for tag in ("Initiator", "Owner"):
                parts.append(f"<{tag}>")
                for name, value in LISTED_OWNER:
                    add(name, value)
                parts.append(f"</{tag}>")
            add("StorageClass", "STANDARD")
            add("Initiated", UPLOAD_INITIATED)
            parts.append("</Upload>")
        parts.append("</ListMultipartUploadsResult>")
        return xml_reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n' +
                         control_references("".join(parts)))

    def _list_objects(self, moto_env, bucket, raw_path, params):
        """ListObjects (v1) with S3's paging over moto's key list."""
        prefix = params.get("prefix", "")
        marker = params.get("marker", "")
        delimiter = params.get("delimiter", "")
        url_encoded = params.get("encoding-type") == "url"
        max_keys_text = params.get("max-keys", "1000")
        if not re.fullmatch(r"\d{1,10}", max_keys_text) or int(
                max_keys_text) > 2**31 - 1:
            return error_reply(400, "InvalidArgument",
                               "Provided max-keys not an integer or within "
                               "integer range",
                               extra=[("ArgumentName", "max-keys"),
                                      ("ArgumentValue", max_keys_text)])
        max_keys = min(int(max_keys_text), 1000)
        error, entries = self._list_entries(moto_env, raw_path, bucket, prefix,
                                            marker, delimiter, max_keys)
        if error:
            return error
        page = entries[:max_keys]
        truncated = len(entries) > max_keys > 0

        def text(value):
            return uri_encode(value, "/") if url_encoded else value

        # Written as text: a page of 1,000 keys is a few milliseconds this way
        # and tens of them through ElementTree. Empty elements as
        # ElementTree writes them ("<Prefix />").
        parts = [f'<ListBucketResult xmlns="{S3_NS}">']

        def add(tag, value):
            parts.append(f"<{tag}>{escape(value)}</{tag}>" if value else f"<{tag} />")

        add("Name", bucket)
        add("Prefix", text(prefix))
        add("Marker", text(marker))
        with self._lock:
            omit_next_marker = self._omit_next_marker
            omit_is_truncated = self._omit_is_truncated
        if truncated and not omit_next_marker:
            add("NextMarker", text(page[-1][0]))
        add("MaxKeys", str(max_keys))
        if delimiter:
            add("Delimiter", text(delimiter))
        if not omit_is_truncated:
            add("IsTruncated", "true" if truncated else "false")
        if url_encoded:
            add("EncodingType", "url")
        for name, key in page:
            if key is not None:
                parts.append("<Contents>")
                add("Key", text(name))
                add("LastModified", key.last_modified_ISO8601)
                add("ETag", key.etag)
                add("Size", str(key.size))
                add("StorageClass", key.storage_class)
                parts.append("<Owner>")
                for tag, value in LISTED_OWNER:
                    add(tag, value)
                parts.append("</Owner></Contents>")
        for name, key in page:
            if key is None:
                parts.append("<CommonPrefixes>")
                add("Prefix", text(name))
                parts.append("</CommonPrefixes>")
        parts.append("</ListBucketResult>")
        return xml_reply(200, '<?xml version="1.0" encoding="UTF-8"?>\n' +
                         control_references("".join(parts)))
