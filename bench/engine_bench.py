#!/usr/bin/env python3
"""Whole-run benchmark of the capture engine against mitmproxy (mitmdump) and a direct connection,
all in one run on this machine, against the same local HTTPS origin (tests/engine/fixtures).

  (a) 2,000 small HTTPS requests over one kept-alive connection (one curl)
  (a8) the same over eight connections at once (eight curls, 2,000 each)
  (b) a 200 MB HTTPS download

Prints rates and the ratios engine/mitmproxy and engine/direct, and the engine's memory growth.
Each download is measured in ROUNDS rounds that take the ways in turn (direct, engine, tunnel,
mitmproxy, then again), so that a drift of the machine or of the origin touches all alike; the
ratios are those of the medians, and the best rates are printed beside them. (The Python origin
is the limit of a direct download, and its rate swings by half between downloads: the first one
from a fresh origin process is often the fastest of all.)
usage: bench/engine_bench.py BUILD_DIR   (BUILD_DIR holds bench/bench_engine)
Everything runs on 127.0.0.1; no name is ever looked up.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ORIGIN = os.path.join(ROOT, "tests", "engine", "fixtures", "origin.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SMALL = 2000
BIG = 200 * 1024 * 1024
ROUNDS = 5


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw)


def make_pki(tmp):
    ca_key, ca = os.path.join(tmp, "ca.key"), os.path.join(tmp, "ca.pem")
    key, csr, cert = (os.path.join(tmp, n) for n in ("origin.key", "origin.csr", "origin.pem"))
    ext = os.path.join(tmp, "origin.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
         "/CN=Bench CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign"])
    run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext])
    return ca, cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %d" % port)


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def curl(proxy, cacert, *args):
    base = ["curl", "-q", "-s", "-S", "--cacert", cacert]
    if proxy:
        base += ["-x", "127.0.0.1:%d" % proxy]
    return run(base + list(args)).stdout.decode()


def small_rate(proxy, cacert, origin_port, tmp):
    config = os.path.join(tmp, "small.txt")
    with open(config, "w") as f:
        for i in range(SMALL):
            f.write('url = "https://127.0.0.1:%d/hello?%d"\noutput = "/dev/null"\n' % (origin_port, i))
    best = 0.0
    for _ in range(2):
        start = time.perf_counter()
        curl(proxy, cacert, "-K", config)
        best = max(best, SMALL / (time.perf_counter() - start))
    return best


def small_rate_parallel(proxy, cacert, origin_port, tmp, connections=8):
    config = os.path.join(tmp, "small.txt")  # written by small_rate
    base = ["curl", "-q", "-s", "-S", "--cacert", cacert] + (["-x", "127.0.0.1:%d" % proxy] if proxy else [])
    best = 0.0
    for _ in range(2):
        start = time.perf_counter()
        curls = [subprocess.Popen(base + ["-K", config], stdout=subprocess.DEVNULL) for _ in range(connections)]
        for c in curls:
            if c.wait() != 0:
                raise RuntimeError("curl failed")
        best = max(best, connections * SMALL / (time.perf_counter() - start))
    return best


def big_rate(proxy, cacert, origin_port):
    url = "https://127.0.0.1:%d/big?size=%d" % (origin_port, BIG)
    out = curl(proxy, cacert, "-o", "/dev/null", "-w", "%{size_download} %{speed_download}", url)
    size, speed = out.split()
    assert int(size) == BIG, out
    return float(speed)


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    engine_bin = os.path.join(sys.argv[1], "bench", "bench_engine")
    tmp = tempfile.mkdtemp(prefix="engine-bench-")
    children = []
    try:
        ca, cert, key = make_pki(tmp)
        origin = subprocess.Popen([PYTHON, ORIGIN, "--cert", cert, "--key", key], stdout=subprocess.PIPE)
        children.append(origin)
        origin_port = int(origin.stdout.readline())

        engines = {}
        for name, extra in (("engine", []), ("tunnel", ["--no-decrypt"])):
            bindir = os.path.join(tmp, name, "Bin")
            os.makedirs(bindir)
            proc = subprocess.Popen([engine_bin, bindir, ca] + extra, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            children.append(proc)
            engines[name] = (proc, int(proc.stdout.readline()),
                             os.path.join(bindir, "fetchora-root.crt"))

        mitm_port = free_port()
        confdir = os.path.join(tmp, "mitm")
        mitm = subprocess.Popen(["mitmdump", "-q", "--listen-host", "127.0.0.1", "-p", str(mitm_port),
                                 "--set", "confdir=" + confdir,
                                 "--set", "ssl_verify_upstream_trusted_ca=" + ca,
                                 # streamed like the engine, not held whole in memory
                                 "--set", "stream_large_bodies=1m"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(mitm)
        wait_listening(mitm_port)
        mitm_ca = os.path.join(confdir, "mitmproxy-ca-cert.pem")

        engine, engine_port, engine_root = engines["engine"]
        tunnel, tunnel_port, _ = engines["tunnel"]

        print("(a) %d small HTTPS requests over keep-alive" % SMALL)
        a_direct = small_rate(None, ca, origin_port, tmp)
        a_engine = small_rate(engine_port, engine_root, origin_port, tmp)
        a_mitm = small_rate(mitm_port, mitm_ca, origin_port, tmp)
        print("    direct     %8.0f req/s" % a_direct)
        print("    engine     %8.0f req/s" % a_engine)
        print("    mitmproxy  %8.0f req/s" % a_mitm)
        print("    engine/mitmproxy %.2f   engine/direct %.2f" % (a_engine / a_mitm, a_engine / a_direct))

        print("(a8) the same over 8 connections at once")
        p_direct = small_rate_parallel(None, ca, origin_port, tmp)
        p_engine = small_rate_parallel(engine_port, engine_root, origin_port, tmp)
        p_mitm = small_rate_parallel(mitm_port, mitm_ca, origin_port, tmp)
        print("    direct     %8.0f req/s" % p_direct)
        print("    engine     %8.0f req/s" % p_engine)
        print("    mitmproxy  %8.0f req/s" % p_mitm)
        print("    engine/mitmproxy %.2f   engine/direct %.2f" % (p_engine / p_mitm, p_engine / p_direct))

        print("(b) a %d MB HTTPS download, %d rounds" % (BIG >> 20, ROUNDS))
        ways = (("direct", None, ca), ("engine decrypting", engine_port, engine_root),
                ("engine tunnel", tunnel_port, ca), ("mitmproxy", mitm_port, mitm_ca))
        rates = {name: [] for name, _, _ in ways}
        rss_growth = 0
        for _ in range(ROUNDS):
            for name, proxy, cacert in ways:
                rss_before = peak_rss_kb(engine.pid)
                rates[name].append(big_rate(proxy, cacert, origin_port))
                if proxy == engine_port:
                    rss_growth = max(rss_growth, peak_rss_kb(engine.pid) - rss_before)
        for name, _, _ in ways:
            print("    %-17s %8.1f MB/s median, %8.1f best" % (name, median(rates[name]) / 1e6,
                                                              max(rates[name]) / 1e6))
        b_direct, b_engine = median(rates["direct"]), median(rates["engine decrypting"])
        b_tunnel, b_mitm = median(rates["engine tunnel"]), median(rates["mitmproxy"])
        print("    engine/mitmproxy %.2f   engine/direct %.2f   tunnel/direct %.2f"
              % (b_engine / b_mitm, b_engine / b_direct, b_tunnel / b_direct))
        print("    best against best: engine/direct %.2f"
              % (max(rates["engine decrypting"]) / max(rates["direct"])))
        print("    engine peak memory growth during a download: %d KiB" % rss_growth)
    finally:
        for child in children:
            if child.poll() is None:
                os.kill(child.pid, signal.SIGTERM)
        for child in children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(child.pid, signal.SIGKILL)
                child.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
