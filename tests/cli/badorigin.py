#!/usr/bin/env python3
"""An origin on 127.0.0.1 whose answers are not playlists: /page.html is a web page, /endless.m3u8
sends zeros until the client goes, /big.m3u8 is a playlist of 300 MB, anything else is 404. With
--segment FILE, /slow.m3u8 is a replay of 60 one-second segments, each FILE, each sent after a second.

Prints its port on the first line of standard output once it listens.
"""
import argparse
import http.server
import time

CHUNK = b"#EXTM3U\n" + b"#" * 65528


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    segment = b""

    def send_body(self, body, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            if self.path == "/page.html":
                body = b"<html><body>no playlist here</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif self.path in ("/endless.m3u8", "/big.m3u8"):
                chunks = None if self.path == "/endless.m3u8" else 300 * 16
                self.send_response(200)
                self.send_header("Content-Type", "application/vnd.apple.mpegurl")
                if chunks:
                    self.send_header("Content-Length", str(chunks * len(CHUNK)))
                self.end_headers()
                sent = 0
                while chunks is None or sent < chunks:
                    self.wfile.write(CHUNK)
                    sent += 1
            elif self.path == "/slow.m3u8" and self.segment:
                lines = ["#EXTM3U", "#EXT-X-TARGETDURATION:1"]
                for i in range(60):
                    lines += ["#EXTINF:1.0,", "slow/%d.ts" % i]
                self.send_body(("\n".join(lines + ["#EXT-X-ENDLIST", ""])).encode(), "application/vnd.apple.mpegurl")
            elif self.path.startswith("/slow/") and self.segment:
                time.sleep(1)
                self.send_body(self.segment, "video/mp2t")
            else:
                self.send_error(404)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--segment")
    args = parser.parse_args()
    if args.segment:
        with open(args.segment, "rb") as f:
            Origin.segment = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
