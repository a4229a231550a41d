"""An HTTP/1.1 server for a WSGI application on one asyncio event loop.

Every connection is a coroutine: it reads a request (Content-Length or
chunked body, answering "Expect: 100-continue"), waits the application's
delay for that request without blocking the loop, calls the application
synchronously and writes the reply, keeping the connection for the next
request. One thread serves everything: a thread per connection would spend
more time handing the interpreter lock between threads than serving once a
client keeps dozens of connections busy.

The application is a WSGI callable with two additions: delay_for(raw_path)
gives the seconds to wait before the request is served, and
runs_long(method, raw_query), when the application has it, names requests
that may take long: they run in a thread, with S3's keep-alive reply when
they do (see Server._call_long). Setting
environ["lumo.drop"] makes the server close the connection without a reply.
A reply given as an iterator (not a list) is written a piece at a time, so a
large body is never held whole.

With a bandwidth, every connection carries at most that many bytes a second
each way, as one TCP stream over a long link does.
"""

import asyncio
import email.utils
import http
import io
import re
import signal
import socket
import sys
import traceback
from urllib.parse import unquote_to_bytes

HEADER_LIMIT = 1 << 20  # request line and headers together
SKIPPED_REPLY_HEADERS = ("connection", "transfer-encoding", "server", "date")
SERVER_NAME = "lumo-test"


class BadRequest(Exception):
    pass


def reason_of(code):
    try:
        return http.HTTPStatus(code).phrase
    except ValueError:
        return ""


def parse_head(head):
    """Returns (method, target, version, [(name, value)]) of a request head
    (bytes without the blank line)."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise BadRequest(f"bad request line {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise BadRequest(f"bad header line {line!r}")
        headers.append((name, value.strip(" \t")))
    return parts[0], parts[1], parts[2], headers


class Pace:
    """Holds one connection to `rate` bytes a second (None: no limit)."""

    def __init__(self, rate):
        self.rate = rate
        self._free_at = 0.0

    def piece(self):
        """The size of the pieces a paced transfer moves: a fiftieth of a second's worth."""
        return max(1 << 16, int(self.rate / 50)) if self.rate else 1 << 20

    async def take(self, size):
        """Waits until size more bytes may pass."""
        if not self.rate:
            return
        now = asyncio.get_running_loop().time()
        start = max(self._free_at, now)
        self._free_at = start + size / self.rate
        if start > now:
            await asyncio.sleep(start - now)


async def read_paced(reader, length, pace):
    """length bytes of a body, as bytes read a piece at a time and joined once:
    readexactly of a large body grows its buffer a receive at a time, and
    bytes (unlike a bytearray) pass through io.BytesIO without a copy."""
    pieces = []
    left = length
    while left:
        size = min(pace.piece(), left)
        await pace.take(size)
        while size:
            data = await reader.read(size)
            if not data:
                raise asyncio.IncompleteReadError(b"".join(pieces), length)
            pieces.append(data)
            size -= len(data)
            left -= len(data)
    return pieces[0] if len(pieces) == 1 else b"".join(pieces)


async def read_chunked(reader):
    body = bytearray()
    while True:
        size_line = await reader.readuntil(b"\r\n")
        try:
            size = int(size_line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            raise BadRequest(f"bad chunk size {size_line!r}") from None
        if size < 0:
            raise BadRequest("negative chunk size")
        if size == 0:
            while await reader.readuntil(b"\r\n") != b"\r\n":
                pass  # trailers are dropped
            return bytes(body)
        body += await reader.readexactly(size)
        if await reader.readexactly(2) != b"\r\n":
            raise BadRequest("chunk without CRLF")


class CutShort(Exception):
    """The reply was cut after the bytes a fault allowed."""


class Server:
    def __init__(self, app, host="127.0.0.1", port=0, bandwidth=None, tls_context=None):
        self.app = app
        self.host = host
        self.port = port
        self.bandwidth = bandwidth  # bytes a second each way, per connection
        # With a TLS context, a second listener (tls_port) serves the same
        # application over HTTPS: a TLS front of the plain service.
        self.tls_context = tls_context
        self.tls_port = None
        self._server = None
        self._tls_server = None
        self._app_lock = asyncio.Lock()

    async def start(self):
        self._server = await asyncio.start_server(self._connection, self.host, self.port,
                                                  limit=HEADER_LIMIT, backlog=1024)
        self.port = self._server.sockets[0].getsockname()[1]
        if self.tls_context is not None:
            self._tls_server = await asyncio.start_server(
                self._connection, self.host, 0, limit=HEADER_LIMIT, backlog=1024,
                ssl=self.tls_context)
            self.tls_port = self._tls_server.sockets[0].getsockname()[1]

    async def _connection(self, reader, writer):
        peer = writer.get_extra_info("peername") or ("", 0)
        tls = writer.get_extra_info("ssl_object")
        count_tls = getattr(self.app, "count_tls_connection", None)
        if tls is not None and count_tls:
            count_tls(tls.session_reused)
        pace = Pace(self.bandwidth)
        if self.bandwidth:
            # Small socket buffers, so that the pace is not hidden by what the
            # kernel takes or gives at once.
            sock = writer.get_extra_info("socket")
            for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
                sock.setsockopt(socket.SOL_SOCKET, option, pace.piece())
        try:
            while await self._one_request(reader, writer, peer, pace):
                pass
        except (asyncio.IncompleteReadError, ConnectionError):
            pass  # the client went away
        except CutShort:
            pass  # a fault ends the reply where it stands
        except (BadRequest, asyncio.LimitOverrunError, ValueError) as e:
            body = f"{e}\n".encode()
            writer.write(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except Exception:  # a fault of ours: visible in the server's log
            traceback.print_exc(file=sys.stderr)
        finally:
            writer.close()

    async def _one_request(self, reader, writer, peer, pace):
        """Serves one request; returns whether the connection stays open."""
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as e:
            if e.partial.strip():
                raise BadRequest("request head cut short") from None
            return False  # closed between requests
        method, target, version, headers = parse_head(head[:-4])
        lower = [(name.lower(), value) for name, value in headers]
        values = {}
        for name, value in lower:
            values[name] = f"{values[name]},{value}" if name in values else value
        keep_alive = version == "HTTP/1.1" and values.get("connection", "").lower() != "close"

        raw_path, _, raw_query = target.partition("?")
        stops = getattr(self.app, "reading_stops_after", None)
        stop = stops and stops(method, raw_path, raw_query, dict(lower), peer[1])
        if stop:
            # Reads that much of the body, then neither reads nor answers:
            # the client's send stalls until it gives up (or the hold ends).
            length, hold_s = stop
            await read_paced(reader, min(length, int(values.get("content-length", "0") or 0)),
                             pace)
            await asyncio.sleep(hold_s)
            return False

        if "100-continue" in values.get("expect", "").lower() and version == "HTTP/1.1":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        chunked = "chunked" in values.get("transfer-encoding", "").lower()
        if chunked:
            body = await read_chunked(reader)
            await pace.take(len(body))
        else:
            length = values.get("content-length", "0") or "0"
            if not length.isdigit():
                raise BadRequest(f"bad Content-Length {length!r}")
            body = await read_paced(reader, int(length), pace)

        environ = {
            "REQUEST_METHOD": method,
            "SCRIPT_NAME": "",
            "PATH_INFO": unquote_to_bytes(raw_path).decode("latin-1"),
            "QUERY_STRING": raw_query,
            "RAW_URI": target,
            "REQUEST_URI": target,
            "SERVER_NAME": self.host,
            "SERVER_PORT": str(self.port),
            "SERVER_PROTOCOL": version,
            "REMOTE_ADDR": peer[0],
            "REMOTE_PORT": peer[1],
            "wsgi.version": (1, 0),
            "wsgi.url_scheme": "http",
            "wsgi.input": io.BytesIO(body),
            "wsgi.errors": sys.stderr,
            "wsgi.multithread": False,
            "wsgi.multiprocess": False,
            "wsgi.run_once": False,
        }
        if chunked:
            environ["wsgi.input_terminated"] = True
        for name, value in headers:
            if "_" in name:
                continue  # as WSGI servers do: it would alias a "-" header
            key = name.upper().replace("-", "_")
            if key not in ("CONTENT_TYPE", "CONTENT_LENGTH"):
                key = "HTTP_" + key
            environ[key] = f"{environ[key]},{value}" if key in environ else value

        delay = self.app.delay_for(raw_path)
        if delay:
            await asyncio.sleep(delay)

        captured = {}

        def start_response(status, reply_headers, exc_info=None):
            captured["status"], captured["headers"] = status, reply_headers
            return lambda data: None

        def call_app():
            result = self.app(environ, start_response)
            if isinstance(result, list):
                return None, b"".join(result)
            return result, b""  # a reply body to write a piece at a time

        try:
            # The application serves one request at a time (moto is not
            # thread-safe), even one that runs in a thread of its own.
            async with self._app_lock:
                runs_long = getattr(self.app, "runs_long", None)
                if runs_long and runs_long(method, raw_query):
                    outcome = await self._call_long(call_app, writer, environ)
                    if outcome is None:
                        return keep_alive and not environ.get("lumo.drop")
                    pieces, reply_body = outcome
                else:
                    pieces, reply_body = call_app()
        except Exception:
            traceback.print_exc(file=sys.stderr)
            captured = {"status": "500 Internal Server Error", "headers": []}
            pieces, reply_body = None, b""
        if environ.get("lumo.drop"):
            return False
        code_text, _, reason = captured["status"].partition(" ")
        code = int(code_text)
        out = [f"HTTP/1.1 {code} {reason or reason_of(code)}\r\n",
               f"Server: {SERVER_NAME}\r\n",
               f"Date: {email.utils.formatdate(usegmt=True)}\r\n"]
        has_length = False
        for name, value in captured["headers"]:
            if name.lower() in SKIPPED_REPLY_HEADERS:
                continue
            has_length = has_length or name.lower() == "content-length"
            out.append(f"{name}: {value}\r\n")
        if pieces is not None and not has_length:
            pieces, reply_body = None, b"".join(pieces)
        if not has_length and code not in (204, 304):
            out.append(f"Content-Length: {len(reply_body)}\r\n")
        if not keep_alive:
            out.append("Connection: close\r\n")
        out.append("\r\n")
        head_bytes = "".join(out).encode("latin-1")
        if method == "HEAD" or code in (204, 304):
            pieces, reply_body = None, b""
        # A fault may cut the reply's body after this many bytes.
        left = environ.get("lumo.cut_after")
        written = 0  # body bytes handed to the connection

        async def write_body(data):
            nonlocal left, written
            if left is not None:
                data, cut = data[:left], len(data) > left
                left -= len(data)
                await self._write(writer, pace, data)
                written += len(data)
                if cut or left <= 0:
                    raise CutShort()
                return
            await self._write(writer, pace, data)
            written += len(data)

        try:
            small = len(reply_body) <= 1 << 16 and left is None
            await self._write(writer, pace, head_bytes + reply_body if small else head_bytes)
            if small:
                written += len(reply_body)
            elif reply_body:
                await write_body(reply_body)
            if pieces is not None:
                try:
                    for piece in pieces:
                        await write_body(piece)
                finally:
                    if hasattr(pieces, "close"):
                        pieces.close()
            if left is not None:
                raise CutShort()
        finally:
            # What the reply carried before it ended or was cut, for the
            # application's log (a client that stops reading cuts it too).
            sent = getattr(self.app, "reply_sent", None)
            if sent:
                sent(environ, written)
        return keep_alive


    async def _call_long(self, call_app, writer, environ):
        """Runs call_app in a thread. When it takes longer than a second, the
        reply is S3's to a long request (a CompleteMultipartUpload of a large
        object): 200 at once, then a space every second so that the client
        does not take the silence for a stalled connection, then the body,
        which carries any error as an <Error> document (or, for a dropped
        request, never comes). Returns call_app's outcome, or None once that
        reply was written."""
        future = asyncio.get_running_loop().run_in_executor(None, call_app)
        done, _ = await asyncio.wait({future}, timeout=1.0)
        if done:
            return future.result()
        writer.write(("HTTP/1.1 200 OK\r\n"
                      f"Server: {SERVER_NAME}\r\n"
                      f"Date: {email.utils.formatdate(usegmt=True)}\r\n"
                      "Content-Type: application/xml\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n").encode("latin-1"))
        while not done:
            writer.write(b"1\r\n \r\n")
            await writer.drain()
            done, _ = await asyncio.wait({future}, timeout=1.0)
        try:
            pieces, body = future.result()
            if environ.get("lumo.drop"):
                return None  # the reply is cut short where it stands
            if pieces is not None:
                body = b"".join(pieces)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            body = (b"<Error><Code>InternalError</Code>"
                    b"<Message>We encountered an internal error.</Message></Error>")
        # After the spaces, an XML declaration would not be well-formed.
        body = re.sub(rb"^\s*<\?xml[^>]*\?>\s*", b"", body)
        if body:
            writer.write(b"%x\r\n%s\r\n" % (len(body), body))
        writer.write(b"0\r\n\r\n")
        await writer.drain()
        return None

    @staticmethod
    async def _write(writer, pace, data):
        step = pace.piece() if pace.rate else len(data) or 1
        for at in range(0, len(data), step):
            await pace.take(min(step, len(data) - at))
            writer.write(data[at:at + step])
            await writer.drain()


def serve_forever(server, ready):
    """Runs server until SIGTERM or SIGINT; ready() is called once it listens."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        loop.run_until_complete(server.start())
        stop = asyncio.Event()
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signum, stop.set)
        ready()
        loop.run_until_complete(stop.wait())
    finally:
        loop.close()
