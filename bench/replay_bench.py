#!/usr/bin/env python3
"""Whole-run benchmark of the repair-mode replay download against ffmpeg and yt-dlp.

A 200-segment VOD HLS (ffmpeg's test picture with noise and a tone, 2-second segments of 720p with
B-frames) is served by a small server of this script's own on 127.0.0.1 that waits 50 ms before
the first byte of every answer and holds each connection to 2 MiB/s (its listening queue and its
kept connections as a web server's). In the same run, each way downloads it:

  fetchora   fetchora-cli replay --repair --threads N (aria2c fetches, the segments join as they arrive)
  yt-dlp     yt-dlp -N N PLAYLIST (Debian's; scripts/bench-setup.sh installs it)
  ffmpeg     ffmpeg -i PLAYLIST -c copy OUT.mp4 (one connection)

for N of 10 and 20. ROUNDS rounds take the ways in turn; the ratios are those of the median wall
times. For fetchora it also prints the time from the last byte of the last segment the server sent
to the saved file (the end of the command), and the saved file's duration against the source's.
usage: bench/replay_bench.py BUILD_DIR [ROUNDS]   (BUILD_DIR holds cli/fetchora-cli and dist/Bin/;
the HLS is made once into BUILD_DIR/bench-media/)
Everything runs on 127.0.0.1; no name is ever looked up.
"""
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SEGMENTS = 200
SEGMENT_SECONDS = 2
FIRST_BYTE_DELAY = 0.050
RATE = 2 * 1024 * 1024
CHUNK = 16 * 1024
CONNECTIONS = (10, 20)

last_byte = {"at": 0.0}
last_byte_lock = threading.Lock()


class ThrottledHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path.split("?", 1)[0])
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        time.sleep(FIRST_BYTE_DELAY)
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl" if path.endswith(".m3u8") else "video/mp2t")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        # Each connection is paced from its first body byte, so no part of an answer goes unthrottled:
        # a piece leaves when the ones before it have had their time. After the last one the
        # connection is free at once for its next request, as a web server's is.
        start = time.monotonic()
        for offset in range(0, len(body), CHUNK):
            pause = start + offset / RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            self.wfile.write(body[offset:offset + CHUNK])
        self.wfile.flush()
        if path.endswith(".ts"):
            with last_byte_lock:
                last_byte["at"] = max(last_byte["at"], time.monotonic())


class Server(http.server.ThreadingHTTPServer):
    # A listening queue as long as a web server's. Python's own of 5 drops the connection requests
    # of clients that open theirs together (aria2c opens all of its at once), and each dropped one
    # is sent again by the kernel only a second later.
    request_queue_size = 128


def make_hls(folder):
    """Makes the HLS in folder once; later runs find it there (the folder is named after its making)."""
    if os.path.exists(os.path.join(folder, "index.m3u8")):
        return summary(folder)
    work = folder + ".part"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    seconds = SEGMENTS * SEGMENT_SECONDS
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=%d" % seconds,
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=%d" % seconds,
                    "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3",
                    "-b:v", "2600k", "-maxrate", "2600k", "-bufsize", "5200k", "-g", str(25 * SEGMENT_SECONDS),
                    "-c:a", "aac", "-f", "hls", "-hls_time", str(SEGMENT_SECONDS), "-hls_playlist_type", "vod",
                    "-hls_segment_filename", os.path.join(work, "seg%d.ts"), os.path.join(work, "index.m3u8")],
                   check=True)
    os.rename(work, folder)
    return summary(folder)


def summary(folder):
    count = open(os.path.join(folder, "index.m3u8")).read().count("#EXTINF")
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder) if n.endswith(".ts"))
    return count, size


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True).stdout.strip()
    return float(out) if out else -1.0


def timed(args, cwd):
    with last_byte_lock:
        last_byte["at"] = 0.0
    start = time.monotonic()
    done = subprocess.run(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic()
    if done.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(args))
    with last_byte_lock:
        after = end - last_byte["at"] if last_byte["at"] else float("nan")
    return end - start, after


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) == 3 else 3
    cli = os.path.join(build, "cli", "fetchora-cli")
    dist_bin = os.path.join(build, "dist", "Bin")
    ytdlp = shutil.which("yt-dlp")
    if not ytdlp:
        raise SystemExit("yt-dlp is missing: run scripts/bench-setup.sh")
    tmp = tempfile.mkdtemp(prefix="fetchora-replay-bench-")
    try:
        www = os.path.join(build, "bench-media", "replay-%d-%d-720p" % (SEGMENTS, SEGMENT_SECONDS))
        count, size = make_hls(os.path.join(www, "hls"))
        source = duration(os.path.join(www, "hls", "index.m3u8"))
        handler = lambda *a, **kw: ThrottledHandler(*a, directory=www, **kw)
        server = Server(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/hls/index.m3u8" % server.server_address[1]
        print("playlist: %d segments of %d s, %.1f MB, %.2f s; first byte after %d ms, %.1f MiB/s per connection"
              % (count, SEGMENT_SECONDS, size / 1e6, source, FIRST_BYTE_DELAY * 1000, RATE / 1048576))

        run_dir = os.path.join(tmp, "run")
        os.makedirs(os.path.join(run_dir, "Bin"))
        os.makedirs(os.path.join(run_dir, "Download"))
        for tool in ("aria2c", "ffmpeg", "ffprobe"):
            os.symlink(os.path.join(dist_bin, tool), os.path.join(run_dir, "Bin", tool))
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        ways = {}
        for n in CONNECTIONS:
            ways["fetchora-%d" % n] = (lambda n: lambda r: [
                cli, "--run-dir", run_dir, "replay", "--repair", "--threads", str(n), "--save-dir", out, url,
                "fetchora-%d-%d" % (n, r)])(n)
            ways["yt-dlp-%d" % n] = (lambda n: lambda r: [
                ytdlp, "--ignore-config", "--no-part", "-N", str(n), "--quiet", "--hls-prefer-native", "-o",
                os.path.join(out, "ytdlp-%d-%d.%%(ext)s" % (n, r)), url])(n)
        ways["ffmpeg"] = lambda r: ["ffmpeg", "-v", "error", "-y", "-i", url, "-c", "copy",
                                    os.path.join(out, "ffmpeg-%d.mp4" % r)]
        times = {name: [] for name in ways}
        after = {name: [] for name in ways if name.startswith("fetchora")}
        for r in range(rounds):
            for name, argv in ways.items():
                seconds, tail = timed(argv(r), tmp)
                times[name].append(seconds)
                line = "round %d %-12s %6.2f s" % (r + 1, name, seconds)
                if name in after:
                    after[name].append(tail)
                    saved = duration(os.path.join(out, "%s-%d.mp4" % (name, r)))
                    line += "   after the last byte %.3f s, duration %.3f s (source %+.3f s)" % (tail, saved, saved - source)
                print(line, flush=True)
                for leftover in os.listdir(out):
                    os.remove(os.path.join(out, leftover))
        server.shutdown()
        median = {name: statistics.median(t) for name, t in times.items()}
        for name in ways:
            print("%-12s median %6.2f s  best %6.2f s" % (name, median[name], min(times[name])))
        for n in CONNECTIONS:
            # Every connection busy all the time, each answer after its first-byte wait.
            limit = size / (n * RATE) + -(-count // n) * FIRST_BYTE_DELAY
            print("%d connections: fetchora / yt-dlp = %.3f (target at most 0.85 at 10)   fetchora / ffmpeg = %.3f "
                  "(target at most 0.25)   transfer limit %.2f s"
                  % (n, median["fetchora-%d" % n] / median["yt-dlp-%d" % n], median["fetchora-%d" % n] / median["ffmpeg"],
                     limit))
            print("%d connections: after the last byte, median %.3f s (target at most 0.4)"
                  % (n, statistics.median(after["fetchora-%d" % n])))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
