#!/usr/bin/env python3
"""An origin on 127.0.0.1 whose answers are not playlists: /page.html is a web page, /endless.m3u8
sends zeros until the client goes, /big.m3u8 is a playlist of 300 MB, anything else is 404. With
--segment FILE, /slow.m3u8 is a replay of 60 one-second segments, each FILE, each sent after a second.

Prints its port on the first line of standard output once it listens.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../support/python"))
import fixtureserver  # noqa: E402

CHUNK = b"#EXTM3U\n" + b"#" * 65528


class Origin(fixtureserver.Handler):
    protocol_version = "HTTP/1.0"
    segment = b""

    def send_body(self, body, kind):
        self.answer(200, body, [("Content-Type", kind)])

    def do_GET(self):
        try:
            if self.path == "/page.html":
                self.send_body(b"<html><body>no playlist here</body></html>", "text/html")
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
    fixtureserver.serve_http(Origin, "%d")


if __name__ == "__main__":
    main()
