"""A loopback HTTP proxy that refuses every single-request CopyObject.

S3 refuses to copy an object above 5 GiB in one request; a server whose own
limit cannot be lowered for copies is put behind this proxy to make lumocli
copy in ranges. Every other request goes to the server as it came, Host
header included, so that its signature still holds; replies come back whole.
"""

import http.client
import http.server
import threading

ENTITY_TOO_LARGE = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>EntityTooLarge</Code>'
                    b"<Message>Your proposed upload exceeds the maximum allowed size</Message>"
                    b"<RequestId>proxy</RequestId></Error>")
# Headers of one hop, which the proxy sets itself.
HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "expect", "content-length"}


class RefusingProxy:
    """Listens on a free 127.0.0.1 port; forwards to upstream ("host", port)."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.refused = 0
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if (self.command == "PUT" and "x-amz-copy-source" in self.headers
                        and "partNumber=" not in self.path):
                    proxy.refused += 1
                    self.send_response(400)
                    self.send_header("Content-Type", "application/xml")
                    self.send_header("Content-Length", str(len(ENTITY_TOO_LARGE)))
                    self.end_headers()
                    self.wfile.write(ENTITY_TOO_LARGE)
                    return
                conn = http.client.HTTPConnection(*proxy.upstream, timeout=120)
                try:
                    conn.putrequest(self.command, self.path, skip_host=True,
                                    skip_accept_encoding=True)
                    for name, value in self.headers.items():
                        if name.lower() not in HOP_HEADERS:
                            conn.putheader(name, value)
                    conn.putheader("Content-Length", str(len(body)))
                    conn.endheaders(body)
                    reply = conn.getresponse()
                    data = reply.read()
                    headers = reply.getheaders()
                finally:
                    conn.close()
                self.send_response_only(reply.status, reply.reason)
                for name, value in headers:
                    if name.lower() not in HOP_HEADERS:
                        self.send_header(name, value)
                # A HEAD reply keeps the length of the body it describes.
                length = dict((k.lower(), v) for k, v in headers).get("content-length", "0")
                self.send_header("Content-Length", length if self.command == "HEAD"
                                 else str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = relay

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.endpoint = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._server.shutdown()
        self._server.server_close()
        return False
