#!/usr/bin/env bash
# Runs testssl.sh (Debian's package, scripts/bench-setup.sh installs it) against the engine's
# decrypting listener and checks what it offers: no CBC suite, no LUCKY13, no client-initiated
# renegotiation, TLS 1.2 and 1.3 only. Everything stays on 127.0.0.1; no name is looked up.
#   usage: bench/testssl_engine.sh BUILD_DIR   (BUILD_DIR holds cli/fetchora-cli)
# testssl.sh speaks to a TLS server directly, so a small relay on 127.0.0.1 opens a CONNECT
# through the engine (fetchora-cli proxy, which decrypts every tunnel) for each of its connections.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
command -v testssl >/dev/null || { echo "testssl.sh is missing: run scripts/bench-setup.sh" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # KEEP=1 keeps testssl.sh's own report and the engine's messages for a look.
  if [[ -n ${KEEP:-} ]]; then echo "kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$build/cli/fetchora-cli" --run-dir "$work" proxy --port 0 2>"$work/proxy.err" >/dev/null &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$work/proxy.err" 2>/dev/null && break
  sleep 0.1
done
engine_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/proxy.err")
[[ -n $engine_port ]] || { echo "the engine did not start: $(cat "$work/proxy.err")" >&2; exit 1; }

python3 - "$engine_port" >"$work/relay.port" <<'PY' &
import socket, sys, threading
engine = int(sys.argv[1])
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
print(server.getsockname()[1], flush=True)

def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(client):
    up = socket.create_connection(("127.0.0.1", engine))
    up.sendall(b"CONNECT shop.test:443 HTTP/1.1\r\nHost: shop.test:443\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = up.recv(1)
        if not piece:
            client.close()
            return
        answer += piece
    threading.Thread(target=pipe, args=(client, up), daemon=True).start()
    pipe(up, client)

while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
pids+=($!)
for _ in $(seq 50); do [[ -s $work/relay.port ]] && break; sleep 0.1; done
relay_port=$(cat "$work/relay.port")

# -p protocols, -s standard cipher groups, -E every cipher per protocol, -U vulnerabilities. The
# target is named (its SNI: an IP literal is no SNI and the engine refuses it) but reached at
# 127.0.0.1 without a lookup.
testssl --quiet --color 0 --warnings off --nodns none --ip 127.0.0.1 --sneaky --jsonfile "$work/result.json" \
  -p -s -E -U "shop.test:$relay_port" >"$work/testssl.txt" 2>&1 || true

python3 - "$work/result.json" <<'PY'
import json, sys
found = {}
offered = []
for item in json.load(open(sys.argv[1])):
    found.setdefault(item["id"], item["finding"])
    if item["id"].startswith("cipher-tls1_"):
        offered.append(item["finding"])
wanted = {
    "SSLv2": "not offered", "SSLv3": "not offered", "TLS1": "not offered", "TLS1_1": "not offered",
    "TLS1_2": "offered", "TLS1_3": "offered",
    "cipherlist_AVERAGE": "not offered",  # "Obsolete CBC ciphers" in testssl.sh 3.0
    "cipherlist_3DES_IDEA": "not offered", "cipherlist_LOW": "not offered",
    "LUCKY13": "not vulnerable", "secure_client_renego": "not vulnerable",
}
failed = 0
for key, want in wanted.items():
    got = found.get(key, "(not reported)")
    good = got.startswith(want)
    failed += not good
    print("%-22s %-6s %s" % (key, "ok" if good else "FAIL", got))
for line in offered:
    print("offered  " + " ".join(line.split()))
# A suite's IANA name says its mode: TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA.
if any("CBC" in line for line in offered):
    failed += 1
    print("FAIL: a CBC suite is offered")
print("testssl.sh: %s" % ("no CBC suite, no LUCKY13, no client renegotiation" if not failed else "%d check(s) failed" % failed))
sys.exit(1 if failed else 0)
PY
