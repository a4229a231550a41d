"""Faults injected into S3 requests and the throttle of a busy service."""

import random
import re
import time


def flip_first_byte(data):
    """data (bytes, or an iterator of bytes) with its first byte changed."""
    if isinstance(data, (bytes, bytearray)):
        return bytes([data[0] ^ 0xFF]) + data[1:] if data else data

    def flipped():
        first = True
        for chunk in data:
            if first and chunk:
                chunk, first = bytes([chunk[0] ^ 0xFF]) + chunk[1:], False
            yield chunk
    return flipped()


class FaultInjection:
    """The faults and the throttle of the application (LumoApp), under its lock."""

    def _admitted(self):
        """Takes a token of the throttle's bucket; False when none is left."""
        with self._lock:
            bucket = self._throttle
            if bucket is None:
                return True
            now = time.monotonic()
            bucket["tokens"] = min(bucket["burst"], bucket["tokens"]
                                   + (now - bucket["at"]) * bucket["rate"])
            bucket["at"] = now
            if bucket["tokens"] < 1:
                bucket["refused"] += 1
                return False
            bucket["tokens"] -= 1
            return True

    def _add_fault(self, data):
        def given(name, default):
            value = data.get(name)
            return default if value is None else value

        fault = {
            "method": data.get("method"),
            "path": re.compile(data["path"]) if data.get("path") else None,
            "query": re.compile(data["query"]) if data.get("query") else None,
            "status": int(given("status", 500)),
            "code": str(given("code", "InternalError")),
            "message": str(given("message",
                                 "We encountered an internal error.")),
            "count": int(given("count", 1)),
            "drop": bool(data.get("drop")),
            # The request is served as usual (with drop: first, and only its
            # reply lost).
            "serve": bool(data.get("serve")),
            # Seconds the service spends on the request before its reply
            # (holding the whole service, unless the request runs long).
            "hold_s": float(given("hold_s", 0)),
            "no_body": bool(data.get("no_body")),
            # A raw body replaces the XML error body: any text, even "".
            "body": None if data.get("body") is None else str(
                data["body"]).encode("utf-8"),
            "content_type": str(given("content_type", "application/xml")),
            # Served as usual, with the bodies damaged after the signature check.
            "corrupt": bool(data.get("corrupt")),
            # With corrupt: the damaged body is stored even when it does not
            # match its Content-MD5, as by a service that does not check it.
            "ignore_content_md5": bool(data.get("ignore_content_md5")),
            # Matching requests let through before the fault applies.
            "skip": int(given("skip", 0)),
            # Served as usual, but the reply's body is cut after this many
            # bytes and the connection closed.
            "cut_after": None if data.get("cut_after") is None else int(data["cut_after"]),
            # The share of matching requests the fault hits, drawn from a
            # generator of the given seed so that runs repeat.
            "share": float(given("share", 1.0)),
            "random": random.Random(int(given("seed", 0))),
            # The service reads this many bytes of the request body, then
            # stops reading and never answers (until stall_s passed): the
            # client's send stalls.
            "stop_reading_after": None if data.get("stop_reading_after") is None
            else int(data["stop_reading_after"]),
            "stall_s": float(given("stall_s", 60)),
            # With serve: the request is served as if it had no If-Match, as
            # by a service that ignores the header.
            "ignore_if_match": bool(data.get("ignore_if_match")),
            # Headers added to the fault's reply, such as Retry-After (with
            # serve: set on the usual reply).
            "headers": [(str(k), str(v)) for k, v in (data.get("headers") or {}).items()],
        }
        with self._lock:
            self._faults.append(fault)

    def _take_fault(self, method, raw_path, raw_query, reading=False):
        """The first fault that matches, taken; reading: one that stops
        reading the request body (the others are taken once it was read)."""
        with self._lock:
            for fault in self._faults:
                if (fault["stop_reading_after"] is not None) != reading:
                    continue
                if fault["method"] and fault["method"].upper() != method:
                    continue
                if fault["path"] and not fault["path"].search(raw_path):
                    continue
                if fault["query"] and not fault["query"].search(raw_query):
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    return None
                if fault["share"] < 1.0 and fault["random"].random() >= fault["share"]:
                    return None
                fault["count"] -= 1
                if fault["count"] <= 0:
                    self._faults.remove(fault)
                return fault
        return None

    def reading_stops_after(self, method, raw_path, raw_query, headers, peer):
        """(bytes, seconds) when a fault stops reading this request's body
        after that many bytes and holds it that long; the request is logged
        as stalled. None otherwise."""
        fault = self._take_fault(method, raw_path, raw_query, reading=True)
        if fault is None:
            return None
        with self._lock:
            self._log.append({"method": method, "path": raw_path, "query": raw_query,
                              "headers": headers, "conn": peer, "status": None,
                              "body_size": fault["stop_reading_after"], "stalled": True,
                              "arrived": time.monotonic()})
        return fault["stop_reading_after"], fault["stall_s"]
