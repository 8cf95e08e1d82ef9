#!/usr/bin/env python3
"""Concurrent /api/data requests right after a change, against the real server holding many records.

Seeds a temporary HOME with RECORDS stored records (`startup_bench --make`), starts veloxa-server there on a
port the system picks, and ROUNDS times: writes one new transcript line, waits until the server holds it,
then sends CONNECTIONS /api/data requests at once. Prints each round's slowest and median answer, whether
every answer carried the same records array, the time one new line then takes to show in /api/live's
totals, and the server's peak resident memory. The temporary HOME is removed on every exit.

    bench/data_load.py [release build folder, default build/release]
Environment: RECORDS (default 1000000), CONNECTIONS (default 16), ROUNDS (default 3).
"""
import concurrent.futures, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
server_bin = os.path.realpath(f"{build}/server/veloxa-server")
seed_bin = os.path.realpath(f"{build}/bench/startup_bench")
records = int(os.environ.get("RECORDS", "1000000"))
connections = int(os.environ.get("CONNECTIONS", "16"))
rounds = int(os.environ.get("ROUNDS", "3"))


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(1 << 22):
            chunks.append(chunk)
    return b"".join(chunks).split(b"\r\n\r\n", 1)[1]


def timed_data(port):
    started = time.monotonic()
    body = get(port, "/api/data")
    return time.monotonic() - started, body[body.index(b',"records":'):]


def today_total(port):
    return json.loads(get(port, "/api/live"))["today"]["t"]


home = tempfile.mkdtemp(prefix="veloxa-data-load-")
server = None
try:
    subprocess.run([seed_bin, "--make", home, str(records)], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(f"{home}/tmp")
    log = open(f"{home}/server.log", "w+")
    env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": f"{home}/tmp", "LANG": "C.UTF-8",
           "XDG_DATA_HOME": f"{home}/.local/share", "XDG_DATA_DIRS": f"{home}/.local/share"}
    server = subprocess.Popen([server_bin, "--port", "0"], cwd=home, env=env, stderr=log, stdout=log)
    port = None
    for _ in range(1200):
        log.seek(0)
        if found := re.search(r"serving on http://127\.0\.0\.1:(\d+) ", log.read()):
            port = int(found.group(1))
            break
        time.sleep(0.1)
    if port is None:
        sys.exit("the server did not start")
    transcript = f"{home}/.claude/projects/-w/load.jsonl"
    os.makedirs(os.path.dirname(transcript), exist_ok=True)
    print(f"{records} records; resident peak after start {peak_mb(server.pid):.0f} MB")
    for n in range(rounds):
        before = today_total(port)
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        with open(transcript, "a") as out:
            out.write('{"type":"assistant","sessionId":"load","timestamp":"%s","cwd":"/w","message":'
                      '{"model":"m","usage":{"input_tokens":%d,"output_tokens":1}}}\n' % (stamp, 7 + n))
        while today_total(port) == before:
            time.sleep(0.02)
        with concurrent.futures.ThreadPoolExecutor(connections) as pool:
            answers = list(pool.map(lambda _: timed_data(port), range(connections)))
        times = sorted(t for t, _ in answers)
        same = len({body for _, body in answers}) == 1
        # A line written right after the burst: how long until the live figures count it.
        before = today_total(port)
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        written = time.monotonic()
        with open(transcript, "a") as out:
            out.write('{"type":"assistant","sessionId":"load","timestamp":"%s","cwd":"/w","message":'
                      '{"model":"m","usage":{"input_tokens":%d,"output_tokens":2}}}\n' % (stamp, 100 + n))
        while today_total(port) == before:
            time.sleep(0.02)
        print(f"round {n + 1}: {connections} requests, median {times[len(times) // 2]:.2f} s, slowest "
              f"{times[-1]:.2f} s, one records array for all: {same}; a new line counted after "
              f"{time.monotonic() - written:.2f} s; resident peak {peak_mb(server.pid):.0f} MB")
finally:
    if server is not None and server.poll() is None:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
    shutil.rmtree(home, ignore_errors=True)
