#!/usr/bin/env python3
"""A replay site for the replay capture window's tests: HTTPS on 127.0.0.1 only.

Usage: replaysite.py --cert CERT --key KEY. Prints its port on the first line once it listens.
Routes:
  /home?...              the home page (any query)
  /replay.html?id=N      a replay page whose state names https://v.shop.test/N/index.m3u8
  /replay.html?id=N&flv  the same with a stream without .m3u8
  /replay.html?empty     a state with an empty videoUrl
  /replay.html?bare      a page without state
  /room.html?id=N        a page with the state of replay N under an address without the marker
  /script.html?id=N      a page without the marker whose script fetches /api/replay?id=N
  /api/replay?id=N       the state of replay N as the body of a script's request
  /setcookie             sets the persistent cookie sid=kept
  /showcookie            a page whose title is "cookie:" and the Cookie header it received
"""
import argparse
import json
import os
import sys
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "../support/python"))
import fixtureserver  # noqa: E402


def state(replay_id, flv=False, empty=False):
    url = "" if empty else "https://v.shop.test/%s/%s" % (replay_id, "stream.flv" if flv else "index.m3u8")
    live = {"name": "回放房间%s" % replay_id, "replayVO": {"videoUrl": url}}
    # The offset key follows the live room inside "store", as on the platform's pages.
    return "window.rawData=" + json.dumps({"store": {"liveInfo": live, "hubOffset": 3, "more": [1]}},
                                          ensure_ascii=False, separators=(",", ":"))


def page(title, script=""):
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head>"
            "<body><p>%s</p><script>%s</script></body></html>" % (title, title, script))


class Handler(fixtureserver.Handler):
    disable_nagle_algorithm = True

    def send(self, body, content_type="text/html; charset=utf-8", extra=()):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        replay_id = query.get("id", ["0"])[0]
        if url.path == "/home":
            self.send(page("home"))
        elif url.path == "/replay.html":
            if "bare" in query:
                self.send(page("bare"))
            else:
                self.send(page("replay", state(replay_id, "flv" in query, "empty" in query) + ";"))
        elif url.path == "/room.html":
            self.send(page("room", state(replay_id) + ";"))
        elif url.path == "/script.html":
            self.send(page("script", "fetch('/api/replay?id=%s').then(r => r.text())"
                                     ".then(t => { document.title = 'fetched ' + t.length; });" % replay_id))
        elif url.path == "/api/replay":
            self.send(state(replay_id), "text/plain; charset=utf-8")
        elif url.path == "/setcookie":
            self.send(page("cookie set"), extra=[("Set-Cookie", "sid=kept; Max-Age=86400; Path=/; Secure")])
        elif url.path == "/showcookie":
            self.send(page("cookie:" + self.headers.get("Cookie", "")))
        elif url.path == "/favicon.ico":
            self.send("", "image/x-icon")
        else:
            self.send_error(404)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    # Handshakes run on the handler threads, so a client that gives up on one stalls nothing.
    fixtureserver.serve_http(Handler, "%d", tls=fixtureserver.tls_context(args.cert, args.key),
                             handshake_on_connect=False)


if __name__ == "__main__":
    sys.exit(main())
