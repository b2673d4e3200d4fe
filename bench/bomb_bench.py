#!/usr/bin/env python3
"""Other clients' latency through the capture engine during a storm of bombs, against idle.

A local origin serves /hello (a short text) and /bomb (a small body in ENCODING, gzip by default,
deflate, br or zstd, that inflates to far beyond the engine's body cap). Other clients, one kept-alive connection each (as many as the
engine has I/O threads, so that every thread serves one), ask for /hello every PACE seconds;
first alone (idle), then while 8 connections fetch 200 bombs in all, every one of them a wanted
body that the engine must decode. Requests keep a fixed schedule and each one's latency counts
from its due time, so that a client held up counts for every request it would have made. Prints both medians and their ratio (storm / idle).
Beside them a page client asks for /page (a gzip-encoded page, the one being captured) every
PAGE_PACE seconds; its delay counts from the moment its answer is complete at the client to the
moment the engine's handler has it decoded (bench_engine prints that moment). Prints the median
and the largest delay, idle and during the storm (target: under 1 s during the storm).
The origin and every storm connection run in processes of their own, so that none of them takes
the measuring clients' interpreter lock; the storm is run ROUNDS times and the samples pooled.
usage: bench/bomb_bench.py BUILD_DIR [ENCODING]   (BUILD_DIR holds bench/bench_engine; ENCODING is
gzip, deflate, br, zstd, or all for one run of each; br and zstd bombs are made with the brotli and
zstd programs, which scripts/bench-setup.sh installs)
Everything runs on 127.0.0.1; no name is ever looked up.
"""
import gzip
import http.server
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

BOMBS = 200
CONNECTIONS = 8
PROBES = 4
ROUNDS = 5
PACE = 0.01
IDLE_SECONDS = 3
BOMB = b""  # made by the origin process only: inflates to 256 MiB, four times the default cap
ENCODING = "gzip"
ENCODINGS = ("gzip", "deflate", "br", "zstd")
HELLO = b"hello from the origin\n"
PAGE_PACE = 0.05
PAGE = gzip.compress(b"".join(b"<div class=goods>item %d of the captured page</div>\n" % i for i in range(4000)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/bomb"):
            body, extra = BOMB, [("Content-Encoding", ENCODING)]
        elif self.path.startswith("/page"):
            body, extra = PAGE, [("Content-Encoding", "gzip")]
        else:
            body, extra = HELLO, []
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


class Client:
    """One kept-alive connection through the engine, absolute-form requests."""

    def __init__(self, engine_port, origin_port):
        self.sock = socket.create_connection(("127.0.0.1", engine_port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.origin = "127.0.0.1:%d" % origin_port
        self.buf = b""

    def get(self, path):
        self.sock.sendall(b"GET http://%s%s HTTP/1.1\r\nHost: %s\r\n\r\n" %
                          (self.origin.encode(), path.encode(), self.origin.encode()))
        while b"\r\n\r\n" not in self.buf:
            self.recv()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(self.buf) < length:
            self.recv()
        body, self.buf = self.buf[:length], self.buf[length:]
        return body

    def recv(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise RuntimeError("engine closed the connection")
        self.buf += data


def latencies(client, stop):
    # Each request has its time on a fixed schedule and its latency counts from that time, so that
    # a client held up for a while counts for every request it would have made meanwhile.
    out = []
    due = time.perf_counter()
    while not stop.is_set():
        wait = due - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
        if client.get("/hello") != HELLO:
            raise RuntimeError("wrong answer")
        out.append(time.perf_counter() - due)
        due += PACE
    return out


class PageTimes:
    """The moments bench_engine's handler had each /page answer, read from its output."""

    def __init__(self, stream):
        self.times = {}
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            words = line.decode().split()
            if len(words) == 3 and words[0] == "page":
                with self.changed:
                    self.times[words[1]] = float(words[2])
                    self.changed.notify_all()

    def wait(self, url, limit):
        with self.changed:
            self.changed.wait_for(lambda: url in self.times, limit)
            return self.times.get(url)


def page_delays(client, pages, stop, out):
    n = 0
    while not stop.is_set():
        n += 1
        path = "/page?n=%d&t=%f" % (n, time.monotonic())
        client.get(path)
        done = time.monotonic()
        handled = pages.wait("http://%s%s" % (client.origin, path), 120)
        if handled is None:
            raise RuntimeError("a page never reached the handler")
        out.append(max(0.0, handled - done))
        stop.wait(PAGE_PACE)


def probe_all(probes, stop):
    results = [[] for _ in probes]
    threads = [threading.Thread(target=lambda i=i: results[i].extend(latencies(probes[i], stop)))
               for i in range(len(probes))]
    for thread in threads:
        thread.start()
    return threads, results


def make_bomb(encoding):
    zeros = b"\0" * (256 << 20)
    if encoding == "gzip":
        return gzip.compress(zeros, 9)
    if encoding == "deflate":
        return zlib.compress(zeros, 9)
    tool = {"br": ["brotli", "-c", "-q", "11"], "zstd": ["zstd", "-c", "-19", "-q"]}[encoding]
    return subprocess.run(tool, input=zeros, stdout=subprocess.PIPE, check=True).stdout


def serve_origin(encoding):
    global BOMB, ENCODING
    ENCODING = encoding
    BOMB = make_bomb(encoding)
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], len(BOMB), flush=True)
    server.serve_forever()


def storm_connection(engine_port, origin_port, count):
    client = Client(engine_port, origin_port)
    for _ in range(count):
        client.get("/bomb")


def main():
    if sys.argv[1] == "--origin":
        return serve_origin(sys.argv[2])
    if sys.argv[1] == "--storm":
        return storm_connection(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    encoding = sys.argv[2] if len(sys.argv) > 2 else "gzip"
    if encoding == "all":
        for each in ENCODINGS:
            run(sys.argv[1], each)
        return
    if encoding not in ENCODINGS:
        sys.exit("bomb_bench.py: ENCODING is one of %s or all" % ", ".join(ENCODINGS))
    run(sys.argv[1], encoding)


def run(build_dir, encoding):
    engine_bin = os.path.join(build_dir, "bench", "bench_engine")
    me = os.path.abspath(__file__)
    origin = subprocess.Popen([sys.executable, me, "--origin", encoding], stdout=subprocess.PIPE)
    with tempfile.TemporaryDirectory() as tmp:
        # bench_engine wants a CA to trust upstream; the storm is plain HTTP, so any will do.
        ca = os.path.join(tmp, "ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(tmp, "ca.key"), "-out", ca, "-days", "1",
                        "-subj", "/CN=Bench CA"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        engine = subprocess.Popen([engine_bin, os.path.join(tmp, "Bin"), ca], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            origin_port, bomb_size = map(int, origin.stdout.readline().split())
            engine_port = int(engine.stdout.readline())
            pages = PageTimes(engine.stdout)
            page_client = Client(engine_port, origin_port)
            probes = [Client(engine_port, origin_port) for _ in range(PROBES)]
            for probe in probes:
                probe.get("/hello")  # warm-up: the origin connection is made
            stop = threading.Event()
            threads, results = probe_all(probes, stop)
            idle_pages = []
            threads.append(threading.Thread(target=page_delays, args=(page_client, pages, stop, idle_pages)))
            threads[-1].start()
            time.sleep(IDLE_SECONDS)
            stop.set()
            for thread in threads:
                thread.join()
            idle = [t for r in results for t in r]
            storm_pages = []

            during = []
            storm_seconds = []
            for _ in range(ROUNDS):
                stop = threading.Event()
                threads, results = probe_all(probes, stop)
                threads.append(threading.Thread(target=page_delays, args=(page_client, pages, stop, storm_pages)))
                threads[-1].start()
                start = time.perf_counter()
                storm = [subprocess.Popen([sys.executable, me, "--storm", str(engine_port), str(origin_port),
                                           str(BOMBS // CONNECTIONS)]) for _ in range(CONNECTIONS)]
                for process in storm:
                    if process.wait() != 0:
                        raise RuntimeError("a storm connection failed")
                storm_seconds.append(time.perf_counter() - start)
                stop.set()
                for thread in threads:
                    thread.join()
                during.extend(t for r in results for t in r)
        finally:
            engine.terminate()
            engine.wait()
            origin.terminate()
            origin.wait()
    idle_ms = statistics.median(idle) * 1000
    storm_ms = statistics.median(during) * 1000
    print("bomb: %.1f KiB %s, inflating to 256 MiB; %d bombs over %d connections, %d rounds, %.2f s each (median)"
          % (bomb_size / 1024, encoding, BOMBS, CONNECTIONS, ROUNDS, statistics.median(storm_seconds)))
    print("other clients' median latency: idle %.2f ms (%d requests), during the storm %.2f ms (%d requests)"
          % (idle_ms, len(idle), storm_ms, len(during)))
    print("ratio storm/idle: %.2fx (target under 3x)" % (storm_ms / idle_ms))
    print("captured page's delay to the handler: idle median %.1f ms, largest %.1f ms (%d pages); "
          "during the storm median %.1f ms, largest %.1f ms (%d pages) (target under 1000 ms)"
          % (statistics.median(idle_pages) * 1000, max(idle_pages) * 1000, len(idle_pages),
             statistics.median(storm_pages) * 1000, max(storm_pages) * 1000, len(storm_pages)))


if __name__ == "__main__":
    main()
