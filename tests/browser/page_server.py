#!/usr/bin/python3
"""A web page from another loopback origin that calls the agent's local API.

Serves the page on 127.0.0.1 at a port of its own choosing (or --port) and
prints that port as the first line on stdout. The page has a button for each
method of /api/2; opened with ?run=<method>&<parameters> it calls that method at
once. Every answer the page receives is posted back here:
  GET /results   a JSON list of {"method", "status", "body"} in arrival order
It runs until it is stopped (SIGTERM or Ctrl-C).
"""

import argparse
import http.server
import json
import pathlib
import signal
import sys
import threading

HERE = pathlib.Path(__file__).resolve().parent


class Handler(http.server.BaseHTTPRequestHandler):
    page = ""
    results = []
    lock = threading.Lock()

    def log_message(self, format, *args):
        pass

    def reply(self, status, body, content_type):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            return self.reply(200, self.page, "text/html; charset=utf-8")
        if path == "/results":
            with self.lock:
                return self.reply(200, json.dumps(self.results), "application/json")
        self.reply(404, "", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path != "/result":
            return self.reply(404, "", "text/plain")
        with self.lock:
            self.results.append(json.loads(body))
        self.reply(204, "", "text/plain")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--agent-port", type=int, default=14056,
                        help="the agent's plain local port the page calls")
    parser.add_argument("--api", default="",
                        help="the service URI the page passes as \"api\" (empty: the agent's default)")
    arguments = parser.parse_args()

    page = (HERE / "agent_page.html").read_text()
    Handler.page = (page.replace("{{AGENT_PORT}}", str(arguments.agent_port))
                    .replace("{{API}}", json.dumps(arguments.api)))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", arguments.port), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
