#!/usr/bin/env python3
"""The test and demo site: a small web app for the desktop shell to show.

App pages (/dashboard, /p/..., /machines/..., ...) all serve app.html, which
shows what the desktop bridge offers. For tests, each page reports to the
server (POST /report) and runs the scripts that a test queues for it
(GET /script long-polls), so a test can drive the bridge from inside a real
site page and read back what happened.

  server.py --port 8765 [--reports FILE] [--bind 127.0.0.1]
"""
import argparse
import json
import os
import queue
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
WWW = os.path.join(HERE, "www")
APP_PAGES = {"p", "invite", "welcome", "connect", "sign-in", "machines", "dashboard"}
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
         ".json": "application/json", ".ico": "image/x-icon", ".svg": "image/svg+xml"}


class Site:
    def __init__(self, reports_path):
        self.reports_path = reports_path
        self.lock = threading.Lock()
        self.scripts = {}  # page id -> queue of scripts
        # page id -> {script id: script} handed out but not yet answered. A
        # page's navigation can cancel its waiting request after the script
        # was handed to it; the page then asks again and gets it again (it
        # runs each script id once).
        self.unanswered = {}

    def report(self, record):
        if record.get("event") == "result":
            with self.lock:
                self.unanswered.get(record.get("page"), {}).pop(record.get("id"), None)
        record["time"] = time.time()
        line = json.dumps(record, sort_keys=True)
        with self.lock:
            if self.reports_path:
                with open(self.reports_path, "a", encoding="utf-8") as f:
                    f.write(line + "\n")

    def queue_for(self, page):
        with self.lock:
            return self.scripts.setdefault(page, queue.Queue())

    def handed_out(self, page, script):
        with self.lock:
            self.unanswered.setdefault(page, {})[script_id(script)] = script

    def still_unanswered(self, page):
        with self.lock:
            waiting = self.unanswered.get(page, {})
            return next(iter(waiting.values()), None)


def script_id(script):
    """A queued script's first line is "//" and its id."""
    return script.split("\n", 1)[0][2:]


class Handler(BaseHTTPRequestHandler):
    server_version = "VantorineTestSite/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    @property
    def site(self):
        return self.server.site

    def send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve_file(self, name):
        path = os.path.join(WWW, name)
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            return self.send(404, b"not found\n")
        self.send(200, body, TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urlsplit(self.path)
        segments = url.path.split("/")
        first = segments[1] if len(segments) > 1 else ""
        if url.path == "/favicon.ico":
            return self.send(204)
        if url.path == "/script":
            # Long poll: the next script queued for this page, or 204.
            page = parse_qs(url.query).get("page", [""])[0]
            script = self.site.still_unanswered(page)
            if script is None:
                try:
                    script = self.site.queue_for(page).get(timeout=10)
                except queue.Empty:
                    return self.send(204)
                self.site.handed_out(page, script)
            return self.send(200, script.encode(), "text/javascript")
        if url.path == "/":
            return self.send(302, headers=[("Location", "/dashboard")])
        if first in APP_PAGES:
            return self.serve_file("app.html")
        name = url.path.lstrip("/")
        if name and "/" not in name and not name.startswith("."):
            return self.serve_file(name)
        self.send(404, b"not found\n")

    def do_POST(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/report":
            try:
                record = json.loads(body or b"{}")
            except ValueError:
                return self.send(400, b"bad json\n")
            self.site.report(record)
            return self.send(204)
        if url.path == "/queue":
            # Tests queue a script for a page: /queue?page=ID, body = script.
            page = parse_qs(url.query).get("page", [""])[0]
            self.site.queue_for(page).put(body.decode())
            return self.send(204)
        self.send(404, b"not found\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--reports", default=None)
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    server.site = Site(args.reports)
    print(f"site: http://{args.bind}:{args.port}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
