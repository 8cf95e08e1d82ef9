#!/usr/bin/env python3
"""What one `/api/data` answer costs the real server over a big history: time to the last byte, the server's
peak resident memory while it answers and what it keeps afterwards.

Starts veloxa-server on HOME (a home that a server has stored already: its store, and its transcripts if
any; `startup_bench --make HOME 1000000` writes one of a million records), waits for its "serving on" line
and a quiet second, then asks `/api/data` with curl: once, ten times in a row and twice at once. The peak
is VmHWM with the peak reset (`clear_refs`) right before each step, the resident memory VmRSS three seconds
after it, the CPU the server's user and system time over the step. With --save DIR the first answer's status line, headers and body (its `generated_at` blanked) are
written to DIR/head and DIR/body, for comparing two builds' bytes.

    bench/data_answer.py BUILD HOME [--save DIR]
"""
import os, re, subprocess, sys, threading, time

from bench_server import memory_mb, running_server

build, home = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
save = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--save" else None
server_bin = f"{build}/server/veloxa-server"


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def curl_data(port, out="/dev/null", head=None):
    args = ["curl", "-s", "-o", out, "-w", "%{time_total}"]
    if head:
        args += ["-D", head]
    return float(subprocess.run(args + [f"http://127.0.0.1:{port}/api/data"], check=True,
                                capture_output=True, text=True).stdout)


def cpu_s(pid):
    """The server's user and system CPU time so far, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def step(pid, name, work):
    """Runs `work`, then reports its times, the server's CPU, its peak while it ran and its memory three
    seconds later."""
    before = memory_mb(pid)[0]
    reset_peak(pid)
    cpu = cpu_s(pid)
    times = work()
    cpu = cpu_s(pid) - cpu
    peak = memory_mb(pid)[1]
    time.sleep(3)
    after = memory_mb(pid)[0]
    shown = ", ".join(f"{t * 1000:.0f}" for t in times)
    print(f"{name}: {shown} ms, server CPU {cpu:.2f} s; resident {before:.1f} MiB before, peak {peak:.1f} MiB, {after:.1f} MiB 3 s after")


with running_server(server_bin, home, start_limit_s=300) as (server, port):
    time.sleep(2)
    print(f"serving {home}; resident {memory_mb(server.pid)[0]:.1f} MiB")
    if save:
        os.makedirs(save, exist_ok=True)
        step(server.pid, "first", lambda: [curl_data(port, f"{save}/body", f"{save}/head")])
        with open(f"{save}/body", "rb") as body:
            text = body.read()
        size = len(text)
        text = re.sub(rb'^\{"generated_at":"[0-9T:-]{19}"', b'{"generated_at":""', text)
        with open(f"{save}/body", "wb") as body:
            body.write(text)
        with open(f"{save}/head", "rb") as head:
            lines = [line for line in head.read().split(b"\r\n") if not line.lower().startswith(b"date:")]
        with open(f"{save}/head", "wb") as head:
            head.write(b"\r\n".join(lines))
        print(f"body {size} bytes")
    else:
        step(server.pid, "first", lambda: [curl_data(port)])
    step(server.pid, "ten in a row", lambda: [curl_data(port) for _ in range(10)])

    def two_at_once():
        times = [0.0, 0.0]
        def one(k):
            times[k] = curl_data(port)
        threads = [threading.Thread(target=one, args=(k,)) for k in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return times
    step(server.pid, "two at once", two_at_once)
