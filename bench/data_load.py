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
import concurrent.futures, json, os, subprocess, sys, time

from bench_server import get, memory_mb, running_server, temporary_home

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
server_bin = os.path.realpath(f"{build}/server/veloxa-server")
seed_bin = os.path.realpath(f"{build}/bench/startup_bench")
records = int(os.environ.get("RECORDS", "1000000"))
connections = int(os.environ.get("CONNECTIONS", "16"))
rounds = int(os.environ.get("ROUNDS", "3"))


def timed_data(port):
    started = time.monotonic()
    body = get(port, "/api/data")
    return time.monotonic() - started, body[body.index(b',"records":'):]


def today_total(port):
    return json.loads(get(port, "/api/live"))["today"]["t"]


with temporary_home("veloxa-data-load-") as home:
    subprocess.run([seed_bin, "--make", home, str(records)], check=True, stdout=subprocess.DEVNULL)
    with running_server(server_bin, home) as (server, port):
        transcript = f"{home}/.claude/projects/-w/load.jsonl"
        os.makedirs(os.path.dirname(transcript), exist_ok=True)
        print(f"{records} records; resident peak after start {memory_mb(server.pid)[1]:.0f} MB")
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
                  f"{time.monotonic() - written:.2f} s; resident peak {memory_mb(server.pid)[1]:.0f} MB")
