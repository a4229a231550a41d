"""S3's replies as the test service writes them, and the request parts it reads."""

import http
import re
import secrets
from urllib.parse import unquote
from xml.sax.saxutils import escape


S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"


class Reply:
    """An HTTP reply: status code, header pairs and the body (bytes, or an
    iterator of bytes after a Content-Length header)."""

    def __init__(self, status, headers=None, body=b""):
        self.status = status
        self.headers = list(headers or [])
        self.body = body

    def set_header(self, name, value):
        """Replaces every header `name` with one of `value` (None removes it)."""
        self.headers = [(k, v) for k, v in self.headers
                        if k.lower() != name.lower()]
        if value is not None:
            self.headers.append((name, value))


def status_line(code):
    """Returns "<code> <reason phrase>" for a WSGI start_response."""
    try:
        return f"{code} {http.HTTPStatus(code).phrase}"
    except ValueError:
        return f"{code} Unknown"


def request_id():
    """Returns a fresh S3-style request id."""
    return secrets.token_hex(8).upper()


def xml_reply(status, xml_text, request_id_value=None):
    """Returns an XML reply carrying S3's request-id headers."""
    rid = request_id_value or request_id()
    return Reply(status, [("Content-Type", "application/xml"),
                          ("x-amz-request-id", rid),
                          ("x-amz-id-2", secrets.token_hex(24))],
                 xml_text.encode("utf-8"))


def raw_reply(status, body, content_type):
    """Returns a reply with S3's request-id headers and `body` (bytes) as given."""
    return Reply(status, [("Content-Type", content_type),
                          ("x-amz-request-id", request_id()),
                          ("x-amz-id-2", secrets.token_hex(24))], body)


def error_reply(status, code, message, method="GET", extra=None,
                no_body=False):
    """Returns an S3 XML error reply; HEAD requests and `no_body` get no body."""
    rid = request_id()
    parts = [f"<Code>{escape(code)}</Code>", f"<Message>{escape(message)}</Message>"]
    for name, value in (extra or []):
        parts.append(f"<{name}>{escape(value)}</{name}>")
    parts.append(f"<RequestId>{rid}</RequestId>")
    parts.append(f"<HostId>{secrets.token_hex(24)}</HostId>")
    reply = xml_reply(status, '<?xml version="1.0" encoding="UTF-8"?>\n<Error>' +
                      "".join(parts) + "</Error>", rid)
    if method == "HEAD" or no_body:
        reply.body = b""
    return reply


# C0 control characters that XML 1.0 does not allow even as references. Keys
# may hold them; S3 writes them as character references.
XML_CONTROLS = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f]")


def control_references(xml_text):
    """The XML text with raw control characters written as &#xHH; references."""
    return XML_CONTROLS.sub(lambda m: f"&#x{ord(m.group()):02X};", xml_text)


def parse_query(raw_query):
    """Splits a raw query string into decoded (name, value) pairs, in order."""
    pairs = []
    for piece in raw_query.split("&"):
        if not piece:
            continue
        name, _, value = piece.partition("=")
        pairs.append((unquote(name), unquote(value)))
    return pairs


def header_text(wsgi_value):
    """Returns a WSGI (latin-1) header value as the UTF-8 text the client sent."""
    return wsgi_value.encode("latin-1").decode("utf-8", "surrogateescape")


def header_map(environ):
    """Returns the request headers of a WSGI environ by lower-case name."""
    headers = {}
    for key, value in environ.items():
        if key.startswith("HTTP_"):
            headers[key[5:].lower().replace("_", "-")] = header_text(value)
        elif key in ("CONTENT_TYPE", "CONTENT_LENGTH") and value != "":
            headers[key.lower().replace("_", "-")] = header_text(value)
    return headers
