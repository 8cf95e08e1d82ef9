#!/usr/bin/env python3
"""Event-stream clients that stop reading, against the real server.

Starts veloxa-server in a temporary HOME on a port the system picks, opens CLIENTS event streams that read
their opening keep-alive and then never read again (plus one that keeps reading), writes transcripts of
BATCH Claude Code records each, one whole file per ingest pass, and prints the server's resident memory
(now and peak), the time /api/live takes meanwhile, and how many stalled streams the server has closed.
The temporary HOME is removed on every exit; the real HOME is never used.

    bench/stream_load.py [server binary, default build/release/server/veloxa-server]
Environment: CLIENTS (default 400), BATCH (default 20000), PASSES (default 6).
"""
import json, os, select, socket, sys, time

from bench_server import get, memory_mb, running_server, temporary_home

server_bin = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/release/server/veloxa-server")
clients = int(os.environ.get("CLIENTS", "400"))
batch = int(os.environ.get("BATCH", "20000"))
passes = int(os.environ.get("PASSES", "6"))


def live_ms(port):
    started = time.monotonic()
    get(port, "/api/live", 60)
    return (time.monotonic() - started) * 1000


def stream(port, read_buffer=None):
    s = socket.socket()
    if read_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, read_buffer)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    got = b""
    while b": keepalive\n\n" not in got:
        got += s.recv(65536)
    return s


def closed_count(sockets):
    closed = 0
    for s in sockets:
        try:
            s.setblocking(False)
            while True:
                data = s.recv(1 << 20)
                if not data:
                    closed += 1
                    break
        except BlockingIOError:
            pass
        except ConnectionError:
            closed += 1
    return closed


def claude_line(t_ms, k):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t_ms / 1000)) + ".%03dZ" % (t_ms % 1000)
    return ('{"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-%012d","timestamp":"%s","cwd":"/w/p%d",'
            '"message":{"model":"claude-x","usage":{"input_tokens":%d,"cache_read_input_tokens":3,'
            '"output_tokens":%d}}}\n' % (k % 500, stamp, k % 40, 1 + k % 900, 1 + k % 700))


with temporary_home("veloxa-stream-load-") as home, running_server(server_bin, home, 60) as (server, port):
    reader = stream(port)
    stalled = [stream(port, 4096) for _ in range(clients)]
    rss, peak = memory_mb(server.pid)
    print(f"{clients} stalled streams open: resident {rss:.0f} MB, peak {peak:.0f} MB")

    projects = f"{home}/.claude/projects/-w"
    os.makedirs(projects)
    now = int(time.time() * 1000)
    received = 0
    for n in range(passes):
        lines = "".join(claude_line(now - 3_600_000 + n * batch + k, n * batch + k) for k in range(batch))
        with open(f"{home}/staged.jsonl", "w") as staged:
            staged.write(lines)
        os.rename(f"{home}/staged.jsonl", f"{projects}/pass{n}.jsonl")
        lives = []
        while True:
            lives.append(live_ms(port))
            while select.select([reader], [], [], 0)[0]:
                received += len(reader.recv(1 << 22))
            total = json.loads(get(port, "/api/records?limit=1", 60))["total"]
            if total >= (n + 1) * batch:
                break
            time.sleep(0.05)
        time.sleep(1.0)
        while select.select([reader], [], [], 0.2)[0]:
            received += len(reader.recv(1 << 22))
        rss, peak = memory_mb(server.pid)
        lives.sort()
        print(f"pass {n + 1}: {total} records; resident {rss:.0f} MB, peak {peak:.0f} MB; "
              f"/api/live median {lives[len(lives) // 2]:.1f} ms, worst {lives[-1]:.1f} ms over {len(lives)}; "
              f"reading client {received / 1e6:.1f} MB so far; stalled streams closed by the server: "
              f"{closed_count(stalled)} of {clients}")
    for s in stalled:
        s.close()
    time.sleep(1.0)
    rss, peak = memory_mb(server.pid)
    print(f"stalled streams closed by the client: resident {rss:.0f} MB, peak {peak:.0f} MB")
