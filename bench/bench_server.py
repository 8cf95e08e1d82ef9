"""The real server for the Python benchmark scripts: a temporary HOME, the server started there on a port the
system picks with a clean environment (every per-user path inside that HOME), plain HTTP/1.1 requests to it,
and its memory read from /proc. Leaving either context ends the server and removes the HOME.
"""
import contextlib, os, re, shutil, signal, socket, subprocess, sys, tempfile, time


@contextlib.contextmanager
def temporary_home(prefix):
    home = tempfile.mkdtemp(prefix=prefix)
    try:
        yield home
    finally:
        shutil.rmtree(home, ignore_errors=True)


@contextlib.contextmanager
def running_server(server_bin, home, start_limit_s=120):
    """Yields the server process and its port once its "serving on" line names the port."""
    os.makedirs(f"{home}/tmp", exist_ok=True)
    log = open(f"{home}/server.log", "w+")
    env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": f"{home}/tmp", "LANG": "C.UTF-8",
           "XDG_DATA_HOME": f"{home}/.local/share", "XDG_DATA_DIRS": f"{home}/.local/share"}
    server = subprocess.Popen([server_bin, "--port", "0"], cwd=home, env=env, stderr=log, stdout=log)
    try:
        deadline = time.monotonic() + start_limit_s
        port = None
        while port is None:
            log.seek(0)
            if found := re.search(r"serving on http://127\.0\.0\.1:(\d+) ", log.read()):
                port = int(found.group(1))
            elif server.poll() is not None or time.monotonic() > deadline:
                sys.exit("the server did not start")
            else:
                time.sleep(0.1)
        yield server, port
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
        log.close()


def get(port, target, timeout_s=120):
    """The body of the reply to GET `target`, on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        chunks = []
        while chunk := s.recv(1 << 22):
            chunks.append(chunk)
    return b"".join(chunks).split(b"\r\n\r\n", 1)[1]


def memory_mb(pid):
    """The process's resident memory now and at its peak, in MB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024
