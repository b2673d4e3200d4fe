#!/usr/bin/env python3
"""A fixture web site on 127.0.0.1: serves the files below --root, over TLS with --cert/--key.

Prints its port on the first line of standard output once it listens. A query after a path is
ignored, so /1.jpg?w=800 is the file 1.jpg.

With --connect-proxy it is instead a small HTTP proxy that only knows CONNECT: it joins each
CONNECT to 127.0.0.1 (the names of --names and the literal 127.0.0.1; anything else gets 502) and
prints "CONNECT host:port" on standard output for each one.
"""
import argparse
import functools
import http.server
import os
import select
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "python"))
import fixtureserver  # noqa: E402


class Files(fixtureserver.Quiet, http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"


class ConnectOnly(fixtureserver.Handler):
    names = set()

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        print("CONNECT " + self.path, flush=True)
        if host != "127.0.0.1" and host.lower() not in self.names:
            self.send_error(502)
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        client = self.connection
        sockets = [client, upstream]
        while True:
            ready, _, _ = select.select(sockets, [], [], 60)
            if not ready:
                break
            done = False
            for s in ready:
                data = s.recv(65536)
                if not data:
                    done = True
                    break
                (upstream if s is client else client).sendall(data)
            if done:
                break
        upstream.close()
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--connect-proxy", action="store_true")
    parser.add_argument("--names", default="")
    args = parser.parse_args()
    if args.connect_proxy:
        ConnectOnly.names = {n for n in args.names.split(",") if n}
        handler = ConnectOnly
    else:
        handler = functools.partial(Files, directory=args.root)
    tls = fixtureserver.tls_context(args.cert, args.key) if args.cert else None
    fixtureserver.serve_http(handler, "%d", tls=tls)


if __name__ == "__main__":
    main()
