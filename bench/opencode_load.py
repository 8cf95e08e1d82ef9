#!/usr/bin/env python3
"""The real server beside an OpenCode database of a heavy user while OpenCode works.

Writes, in a temporary HOME, OpenCode's database (`~/.local/share/opencode/opencode.db`, write-ahead mode)
with SESSIONS sessions and about MEGABYTES of message parts beside them, starts veloxa-server there, then
measures its CPU while nothing is written (IDLE_SECONDS) and while one session's output grows by 5 tokens a
second (WRITES commits, one a second, as OpenCode's own), and checks that /api/data counted each token once.
The temporary HOME is removed on every exit; the real HOME is never used.

    bench/opencode_load.py [server binary, default build/release/server/veloxa-server]
Environment: MEGABYTES (default 300), SESSIONS (default 2000), IDLE_SECONDS (default 10), WRITES (default 20).
"""
import json, os, sqlite3, sys, time

from bench_server import get, memory_mb, running_server, temporary_home

server_bin = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/release/server/veloxa-server")
megabytes = int(os.environ.get("MEGABYTES", "300"))
sessions = int(os.environ.get("SESSIONS", "2000"))
idle_seconds = int(os.environ.get("IDLE_SECONDS", "10"))
writes = int(os.environ.get("WRITES", "20"))
part_bytes = 4000


def write_database(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE session(id TEXT PRIMARY KEY, model TEXT, time_created INTEGER, time_updated INTEGER, "
               "tokens_input INTEGER, tokens_output INTEGER, tokens_cache_read INTEGER, "
               "tokens_cache_write INTEGER, directory TEXT)")
    db.execute("CREATE TABLE part(id INTEGER PRIMARY KEY, session TEXT, data TEXT)")
    start_ms = int(time.time() * 1000) - 30 * 86400000
    db.executemany("INSERT INTO session VALUES(?,?,?,?,?,?,?,?,?)",
                   ((f"ses_{s:06d}", '{"modelID":"claude-sonnet-4-5"}', start_ms + s, start_ms + s, 1000 + s, 10, 500,
                     0, "/home/dev/work/p") for s in range(sessions)))
    db.executemany("INSERT INTO part(session, data) VALUES(?,?)",
                   ((f"ses_{k % sessions:06d}", "x" * part_bytes) for k in range(megabytes * 1000000 // part_bytes)))
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def opencode_output(port):
    return sum(r["o"] for r in json.loads(get(port, "/api/data"))["records"] if r["a"] == 4)


with temporary_home("veloxa-opencode-load-") as home:
    folder = f"{home}/.local/share/opencode"
    os.makedirs(folder)
    database = f"{folder}/opencode.db"
    write_database(database)
    print(f"OpenCode's database: {os.path.getsize(database) / 1e6:.0f} MB, {sessions} sessions")
    with running_server(server_bin, home) as (server, port):
        with open(f"{home}/server.log") as log:
            print(next(line.strip() for line in log if line.startswith("ready: ")))
        time.sleep(2)
        before = cpu_seconds(server.pid)
        time.sleep(idle_seconds)
        idle = cpu_seconds(server.pid) - before
        print(f"nothing written, {idle_seconds} s: CPU {idle:.2f} s, {100 * idle / idle_seconds:.1f} % of one core")
        counted_before = opencode_output(port)
        db = sqlite3.connect(database)
        before = cpu_seconds(server.pid)
        for _ in range(writes):
            db.execute("UPDATE session SET tokens_output = tokens_output + 5, time_updated = ? WHERE id = 'ses_000001'",
                       (int(time.time() * 1000),))
            db.commit()
            time.sleep(1)
        busy = cpu_seconds(server.pid) - before
        db.close()
        print(f"a commit a second, {writes} s: CPU {busy:.2f} s, {100 * busy / writes:.1f} % of one core; "
              f"resident now and at the peak {memory_mb(server.pid)[0]:.1f} / {memory_mb(server.pid)[1]:.1f} MB")
        time.sleep(2.5)
        counted = opencode_output(port) - counted_before
        print(f"output counted while it wrote: {counted} tokens ({5 * writes} written)")
        if counted != 5 * writes:
            sys.exit(1)
