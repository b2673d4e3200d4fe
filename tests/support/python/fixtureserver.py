"""What the tests' fixture servers share: a server on 127.0.0.1 at a free port that says which
port once it listens, quiet request handlers, and the faults a server shows to its clients (an
answer that stalls, is cut short or trickles, a redirect, a connection reset, a stream of
chunks).

A fixture finds this module from its own place in the tree, so that it also runs where nothing
has set PYTHONPATH (the benchmarks):

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../../support/python"))
    import fixtureserver

Nothing here listens on anything but 127.0.0.1: no test sends a byte beyond loopback.
"""

import http.server
import socket
import socketserver
import ssl
import struct
import threading
import time

LOOPBACK = "127.0.0.1"


def say(line):
    """Prints line at once: the test reads the fixture's output as it comes."""
    print(line, flush=True)


def tls_context(cert, key, alpn=None):
    """A server's TLS context for the certificate and key files; alpn lists the protocols it offers."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


# HTTP servers (http.server): the fixtures that answer whole requests.

class Quiet:
    """A request handler that writes no line per request (the test reads the fixture's output)."""

    def log_message(self, *args):
        pass


class Handler(Quiet, http.server.BaseHTTPRequestHandler):
    """An HTTP/1.1 request handler with the answers the fixtures give."""

    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", headers=()):
        """status with headers and body; Content-Length follows the headers unless they name one,
        and a HEAD request gets no body."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-length" for name, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def redirect(self, location, status=302, body=b"moved"):
        """Sends the client on to location."""
        self.answer(status, body, [("Location", location)])

    def answer_broken(self, body, fault):
        """200 with body's whole Content-Length but only its first half, then the fault:
        "cut": the connection closes; "stall": nothing more, the connection held open (as a server
        that hangs); "trickle": the rest one byte every half second, slower than anyone waits for
        and never slow enough for a read timeout."""
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        if fault == "stall":
            time.sleep(600)
        elif fault == "trickle":
            for byte in body[len(body) // 2:]:
                time.sleep(0.5)
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    """A threading server whose request threads do not keep the process alive. It binds without
    http.server's look-up of its own host name, which may ask DNS."""

    daemon_threads = True

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def http_server(handler, tls=None, handshake_on_connect=True, server_class=Server):
    """handler's server on 127.0.0.1 at a free port, speaking TLS with the context tls when given
    (handshake_on_connect=False leaves each handshake to its request thread, so that a client that
    gives up on one stalls no other)."""
    server = server_class((LOOPBACK, 0), handler)
    if tls:
        server.socket = tls.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=handshake_on_connect)
    return server


def serve_http(handler, port_line="port %d", **options):
    """Serves handler (see http_server) until the process ends, once port_line has named the port."""
    server = http_server(handler, **options)
    say(port_line % server.server_address[1])
    server.serve_forever()


# Raw sockets: the fixtures that break HTTP themselves or time every byte.

def listen(port=0, backlog=16):
    """A listening socket on 127.0.0.1 (port 0: a free one), which may take the port again at once."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((LOOPBACK, port))
    listener.listen(backlog)
    return listener


def accept_forever(listener, serve, tls=None, nodelay=False, opened=None):
    """Accepts connections for good and serves each on a thread of its own: with TCP_NODELAY when
    nodelay, with TLS when tls is a context (a failed handshake drops the connection), and
    opened(conn), when given, run first on the accepting thread."""
    while True:
        conn, _ = listener.accept()
        if nodelay:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            try:
                conn = tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        if opened:
            opened(conn)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def read_head(conn, buf=b""):
    """What conn has sent up to and with the end of a request head (more may follow it), or None
    when it closes first."""
    while b"\r\n\r\n" not in buf:
        piece = conn.recv(4096)
        if not piece:
            return None
        buf += piece
    return buf


def reset(conn):
    """Drops conn with a reset instead of a clean close, as a server that goes away does."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def chunk(data):
    """data as one chunk of a chunked body; an empty one ends the body."""
    return b"%x\r\n%s\r\n" % (len(data), data)
