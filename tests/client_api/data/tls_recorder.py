#!/usr/bin/python3
"""A TLS server that answers nothing and reports what reaches it.

Usage: tls_recorder.py CERTIFICATE KEY
Listens on 127.0.0.1 at a port of its own choosing and prints "port N" first.
For each connection it prints "handshake" once the TLS handshake is done and
"received N" for every N bytes of application data, flushing each line. It
ends on SIGTERM.
"""

import socket
import ssl
import sys
import threading


def serve(connection):
    try:
        connection.do_handshake()
        print("handshake", flush=True)
        while data := connection.recv(4096):
            print(f"received {len(data)}", flush=True)
    except (ssl.SSLError, OSError):
        pass
    finally:
        connection.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    print(f"port {listener.getsockname()[1]}", flush=True)
    while True:
        connection, _ = listener.accept()
        wrapped = context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=serve, args=(wrapped,), daemon=True).start()


if __name__ == "__main__":
    main()
