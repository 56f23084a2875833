#!/usr/bin/env python3
"""A download server for the update tests: serves the files of a folder over HTTPS
on 127.0.0.1, and prints one line per request it received, so that a test can tell
what reached it (a client that refuses the certificate sends none).

    update_server.py PORT CERTIFICATE KEY ROOT [STATUS]
                     [--stall | --trickle | --trickle-archives | --slow-control]

With STATUS, every request is answered with that status and a short body instead.
Each request prints "GET <path> <User-Agent>", and each connection "CONNECTION"
when it is accepted. A missing file is answered 404.

The slow servers a client must not wait for:
  --stall             accepts connections and never says a word, not even TLS's
  --trickle           answers every request with a byte every two seconds
  --trickle-archives  serves the control file at once, but the body of every
                      archive (a path ending in ".zip") a byte every two seconds
  --slow-control      answers the control file (a path ending in ".json") after
                      two seconds, everything else at once
"""
import http.server
import os
import socket
import ssl
import sys
import time

TRICKLE_PERIOD = 2.0
CONTROL_DELAY = 2.0


class Handler(http.server.SimpleHTTPRequestHandler):
    status = None
    trickle = None  # None, "all" or "archives"
    slow_control = False

    def do_GET(self):
        print("GET %s %s" % (self.path, self.headers.get("User-Agent", "")), flush=True)
        if self.slow_control and self.path.endswith(".json"):
            time.sleep(CONTROL_DELAY)
        if self.trickle == "all":
            self.trickle_bytes(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                               b"x" * 1000000)
            return
        if self.trickle == "archives" and self.path.endswith(".zip"):
            path = self.translate_path(self.path)
            if os.path.isfile(path):
                with open(path, "rb") as archive:
                    body = archive.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.flush()
                self.trickle_bytes(body)
                return
        if self.status is None:
            super().do_GET()
            return
        body = b'{"version":"9.9.9"}'
        self.send_response(self.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    # One byte, then a pause, until the client goes.
    def trickle_bytes(self, data):
        for index in range(len(data)):
            self.wfile.write(data[index:index + 1])
            self.wfile.flush()
            time.sleep(TRICKLE_PERIOD)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def __init__(self, port, context):
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        # The handshake runs on the request's own thread: a client that stalls
        # in it, or refuses the certificate, holds up no other request.
        connection, address = self.socket.accept()
        print("CONNECTION", flush=True)
        return self.context.wrap_socket(connection, server_side=True,
                                         do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass


def stall(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    held = []
    while True:
        connection, _ = listener.accept()
        print("CONNECTION", flush=True)
        held.append(connection)


def main():
    modes = [argument for argument in sys.argv[1:] if argument.startswith("--")]
    port, certificate, key, root, *rest = [a for a in sys.argv[1:] if not a.startswith("--")]
    if "--stall" in modes:
        stall(int(port))
        return
    Handler.status = int(rest[0]) if rest else None
    if "--trickle" in modes:
        Handler.trickle = "all"
    elif "--trickle-archives" in modes:
        Handler.trickle = "archives"
    Handler.slow_control = "--slow-control" in modes
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    handler = lambda *args, **kwargs: Handler(*args, directory=root, **kwargs)
    server = Server(int(port), context)
    server.RequestHandlerClass = handler
    server.serve_forever()


if __name__ == "__main__":
    main()
