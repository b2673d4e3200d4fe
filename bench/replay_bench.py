#!/usr/bin/env python3
"""Whole-run benchmark of the repair-mode replay download against ffmpeg and yt-dlp.

A 200-segment VOD HLS (ffmpeg's test picture and tone, one-second segments) is served by a small
server of this script's own on 127.0.0.1 that waits about 40 ms before the first byte of every
answer and holds each connection to about 2 MB/s. In the same run, each way downloads it:

  fetchora   fetchora-cli replay --repair --threads 10 (aria2c fetches, ffmpeg joins)
  ffmpeg     ffmpeg -i PLAYLIST -c copy OUT.mp4
  yt-dlp     yt-dlp -N 10 PLAYLIST (Debian's; scripts/bench-setup.sh installs it)

ROUNDS rounds take the ways in turn; the ratios are those of the median wall times.
usage: bench/replay_bench.py BUILD_DIR   (BUILD_DIR holds cli/fetchora-cli and dist/Bin/)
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
FIRST_BYTE_DELAY = 0.040
RATE = 2 * 1024 * 1024
CHUNK = 16 * 1024
THREADS = 10
ROUNDS = 3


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
        # Each connection is paced from its first body byte, so no part of an answer goes unthrottled.
        start = time.monotonic()
        for offset in range(0, len(body), CHUNK):
            self.wfile.write(body[offset:offset + CHUNK])
            due = start + (offset + CHUNK) / RATE
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)


def make_hls(folder):
    os.makedirs(folder)
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=%d" % SEGMENTS,
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=%d" % SEGMENTS,
                    "-vf", "noise=alls=12:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1500k",
                    "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                    "-hls_segment_filename", os.path.join(folder, "seg%d.ts"), os.path.join(folder, "index.m3u8")],
                   check=True)
    count = open(os.path.join(folder, "index.m3u8")).read().count("#EXTINF")
    size = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder) if n.endswith(".ts"))
    return count, size


def timed(args, cwd):
    start = time.monotonic()
    done = subprocess.run(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(args))
    return seconds


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    cli = os.path.join(build, "cli", "fetchora-cli")
    dist_bin = os.path.join(build, "dist", "Bin")
    ytdlp = shutil.which("yt-dlp")
    if not ytdlp:
        raise SystemExit("yt-dlp is missing: run scripts/bench-setup.sh")
    tmp = tempfile.mkdtemp(prefix="fetchora-replay-bench-")
    try:
        www = os.path.join(tmp, "www")
        count, size = make_hls(os.path.join(www, "hls"))
        handler = lambda *a, **kw: ThrottledHandler(*a, directory=www, **kw)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/hls/index.m3u8" % server.server_address[1]
        print("playlist: %d segments, %.1f MB, first byte after %d ms, %.1f MB/s per connection"
              % (count, size / 1e6, FIRST_BYTE_DELAY * 1000, RATE / 1048576))

        run_dir = os.path.join(tmp, "run")
        os.makedirs(os.path.join(run_dir, "Bin"))
        os.makedirs(os.path.join(run_dir, "Download"))
        for tool in ("aria2c", "ffmpeg"):
            os.symlink(os.path.join(dist_bin, tool), os.path.join(run_dir, "Bin", tool))
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        ways = {
            "fetchora": lambda n: [cli, "--run-dir", run_dir, "replay", "--repair", "--threads", str(THREADS),
                                   "--save-dir", out, url, "fetchora-%d" % n],
            "ffmpeg": lambda n: ["ffmpeg", "-v", "error", "-y", "-i", url, "-c", "copy",
                                 os.path.join(out, "ffmpeg-%d.mp4" % n)],
            "yt-dlp": lambda n: [ytdlp, "--ignore-config", "--no-part", "-N", str(THREADS), "--quiet",
                                 "--hls-prefer-native", "-o", os.path.join(out, "ytdlp-%d.%%(ext)s" % n), url],
        }
        times = {name: [] for name in ways}
        for n in range(ROUNDS):
            for name, argv in ways.items():
                times[name].append(timed(argv(n), tmp))
                print("round %d %-9s %6.2f s" % (n + 1, name, times[name][-1]), flush=True)
        server.shutdown()
        median = {name: statistics.median(t) for name, t in times.items()}
        for name in ways:
            print("%-9s median %6.2f s  best %6.2f s" % (name, median[name], min(times[name])))
        print("fetchora / ffmpeg  = %.3f  (target at most 0.3)" % (median["fetchora"] / median["ffmpeg"]))
        print("fetchora / yt-dlp  = %.3f  (target at most 1.0)" % (median["fetchora"] / median["yt-dlp"]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
