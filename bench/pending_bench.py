#!/usr/bin/env python3
"""Memory of tunnels that never speak, and whether it goes back once they close.

Starts `fetchora-cli proxy` (which decrypts every tunnel) in a scratch run directory and, in
three rounds, opens 10,000 connections that each send `CONNECT shop.test:443` and then nothing;
then 2,000 such (the engine's limit of pending handshakes) and 5,000 plain connections that send
nothing at all. For each it prints the engine's RSS before, with all open, and 10 s after all
closed, and the KB each connection cost while open. With REFERENCE (an older fetchora-cli) the same
runs against it first, side by side.

  usage: bench/pending_bench.py BUILD_DIR [REFERENCE_CLI]
Everything runs on 127.0.0.1; no name is looked up (the engine answers a decrypted CONNECT before
it dials anything, and the tunnels never get that far).
"""
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROUNDS = 3
MANY = 10_000
AT_LIMIT = 2_000
PLAIN = 5_000
SETTLE = 10  # seconds after closing before RSS is read


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def start_proxy(cli, run_dir):
    proc = subprocess.Popen([cli, "--run-dir", run_dir, "proxy", "--port", "0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
    return proc, port


def open_connections(port, count, connect):
    socks = []
    for _ in range(count):
        sock = socket.socket()
        # Closed with a reset: no TIME_WAIT left on this side to run the local ports out.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        if connect:
            sock.sendall(b"CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n")
        socks.append(sock)
    return socks


def answered(socks):
    count = 0
    for sock in socks:
        sock.settimeout(0)
        try:
            if sock.recv(64, socket.MSG_PEEK).startswith(b"HTTP/1.1 200"):
                count += 1
        except (BlockingIOError, OSError):
            pass
    return count


def measure(pid, port, count, connect):
    before = rss_kb(pid)
    socks = open_connections(port, count, connect)
    time.sleep(2)  # the answers and the engine's state for each are in place
    opened = rss_kb(pid)
    pending = answered(socks) if connect else 0
    for sock in socks:
        sock.close()
    time.sleep(SETTLE)
    after = rss_kb(pid)
    return before, opened, after, pending


def run_all(cli, label):
    run_dir = tempfile.mkdtemp(prefix="fetchora-pending-")
    proc, port = start_proxy(cli, run_dir)
    time.sleep(0.5)
    start = rss_kb(proc.pid)
    print("%s: RSS at start %.1f MB" % (label, start / 1024))
    rows = []
    try:
        for n in range(ROUNDS):
            rows.append(("round %d: %d CONNECTs" % (n + 1, MANY), MANY) + measure(proc.pid, port, MANY, True))
        rows.append(("%d CONNECTs (the limit)" % AT_LIMIT, AT_LIMIT) + measure(proc.pid, port, AT_LIMIT, True))
        rows.append(("%d plain, silent" % PLAIN, PLAIN) + measure(proc.pid, port, PLAIN, False))
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(run_dir, ignore_errors=True)
    for what, count, before, opened, after, pending in rows:
        print("  %-26s before %7.1f MB  open %7.1f MB (%5.1f KB each%s)  %d s after close %7.1f MB (%+.1f MB from start)"
              % (what, before / 1024, opened / 1024, (opened - before) / count,
                 ", %d answered 200" % pending if pending else "", SETTLE, after / 1024, (after - start) / 1024))
    return start, rows


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < MANY + 100:
        sys.exit("needs %d descriptors, the limit is %d" % (MANY + 100, hard))
    cli = os.path.join(sys.argv[1], "cli", "fetchora-cli")
    results = []
    if len(sys.argv) > 2:
        results.append(("reference", run_all(sys.argv[2], "reference " + sys.argv[2])))
    results.append(("this build", run_all(cli, "this build " + cli)))
    if len(results) == 2:
        (_, (_, ref)), (_, (_, new)) = results
        print("KB per connection while open, this build / reference:")
        for r, n in zip(ref, new):
            ref_kb = (r[3] - r[2]) / r[1]
            new_kb = (n[3] - n[2]) / n[1]
            print("  %-26s %5.1f / %5.1f = %.2f" % (n[0], new_kb, ref_kb, new_kb / ref_kb if ref_kb else float("nan")))


if __name__ == "__main__":
    main()
