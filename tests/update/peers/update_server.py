#!/usr/bin/env python3
"""A download server for the update tests: serves the files of a folder over HTTPS
on 127.0.0.1, and prints one line per request it received, so that a test can tell
what reached it (a client that refuses the certificate sends none).

    update_server.py PORT CERTIFICATE KEY ROOT [STATUS]

With STATUS, every request is answered with that status and a short body instead.
Each request prints "GET <path> <User-Agent>". A missing file is answered 404.
"""
import http.server
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    status = None

    def do_GET(self):
        print("GET %s %s" % (self.path, self.headers.get("User-Agent", "")), flush=True)
        if self.status is None:
            super().do_GET()
            return
        body = b'{"version":"9.9.9"}'
        self.send_response(self.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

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
        return self.context.wrap_socket(connection, server_side=True,
                                         do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass


def main():
    port, certificate, key, root = sys.argv[1:5]
    Handler.status = int(sys.argv[5]) if len(sys.argv) > 5 else None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    handler = lambda *args, **kwargs: Handler(*args, directory=root, **kwargs)
    server = Server(int(port), context)
    server.RequestHandlerClass = handler
    server.serve_forever()


if __name__ == "__main__":
    main()
