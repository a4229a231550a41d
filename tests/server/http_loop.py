"""An HTTP/1.1 server for a WSGI application on one asyncio event loop.

Every connection is a coroutine: it reads a request (Content-Length or
chunked body, answering "Expect: 100-continue"), waits the application's
delay for that request without blocking the loop, calls the application
synchronously and writes the reply, keeping the connection for the next
request. One thread serves everything: a thread per connection would spend
more time handing the interpreter lock between threads than serving once a
client keeps dozens of connections busy.

The application is a WSGI callable with one addition: delay_for(raw_path)
gives the seconds to wait before the request is served. Setting
environ["lumo.drop"] makes the server close the connection without a reply.
"""

import asyncio
import email.utils
import http
import io
import signal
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


class Server:
    def __init__(self, app, host="127.0.0.1", port=0):
        self.app = app
        self.host = host
        self.port = port
        self._server = None

    async def start(self):
        self._server = await asyncio.start_server(self._connection, self.host, self.port,
                                                  limit=HEADER_LIMIT, backlog=1024)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _connection(self, reader, writer):
        peer = writer.get_extra_info("peername") or ("", 0)
        try:
            while await self._one_request(reader, writer, peer):
                pass
        except (asyncio.IncompleteReadError, ConnectionError):
            pass  # the client went away
        except (BadRequest, asyncio.LimitOverrunError, ValueError) as e:
            body = f"{e}\n".encode()
            writer.write(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        except Exception:  # a fault of ours: visible in the server's log
            traceback.print_exc(file=sys.stderr)
        finally:
            writer.close()

    async def _one_request(self, reader, writer, peer):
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

        if "100-continue" in values.get("expect", "").lower() and version == "HTTP/1.1":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        chunked = "chunked" in values.get("transfer-encoding", "").lower()
        if chunked:
            body = await read_chunked(reader)
        else:
            length = values.get("content-length", "0") or "0"
            if not length.isdigit():
                raise BadRequest(f"bad Content-Length {length!r}")
            body = await reader.readexactly(int(length)) if int(length) else b""

        raw_path, _, raw_query = target.partition("?")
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

        try:
            result = self.app(environ, start_response)
            reply_body = b"".join(result)
            if hasattr(result, "close"):
                result.close()
        except Exception:
            traceback.print_exc(file=sys.stderr)
            captured = {"status": "500 Internal Server Error", "headers": []}
            reply_body = b""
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
        if not has_length and code not in (204, 304):
            out.append(f"Content-Length: {len(reply_body)}\r\n")
        if not keep_alive:
            out.append("Connection: close\r\n")
        out.append("\r\n")
        head_bytes = "".join(out).encode("latin-1")
        if method == "HEAD" or code in (204, 304) or not reply_body:
            writer.write(head_bytes)
        elif len(reply_body) <= 1 << 16:
            writer.write(head_bytes + reply_body)
        else:
            writer.write(head_bytes)
            writer.write(reply_body)
        await writer.drain()
        return keep_alive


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
