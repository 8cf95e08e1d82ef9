#!/usr/bin/env python3
"""The dashboard page over a year of records, in a headless Chromium, against the real server.

Seeds a temporary HOME with RECORDS stored records (`startup_bench --make`), starts veloxa-server there on a
port the system picks, and opens the dashboard in Debian's headless Chromium (driven over its DevTools pipe,
with a new empty profile). Prints, RUNS times over:
- the time from navigation to the cards and the first chart drawn (the first animation frame in which the
  today card holds a figure and the chart has its datasets), and to every record read (the first frame after
  that in which the range's note is written and the chart's section is no longer busy loading);
- the longest tasks of the page (PerformanceObserver 'longtask') while it loads, and while usage arrives
  (one transcript line a second for STREAM_S seconds, "everything in memory" selected);
- the renderer's resident memory after the load, after the stream and its peak (VmHWM), in MiB;
- the processor time the renderer spent on the load, which other programs on the cores do not stretch as
  they stretch the times above, and the machine's load average beside each run.
The temporary HOME and the browser's profile are removed on every exit.

With --app the page is shown instead in the app's own dashboard window (Qt WebEngine, through
dashboard_window_bench; QT_QPA_PLATFORM=offscreen unless set), measured the same way.

    bench/dashboard_load.py [--app] [release build folder, default build/release]
Environment: RECORDS (default 1000000), RUNS (default 3), STREAM_S (default 20), SETTLE_S (default 5).
"""
import json, os, shutil, subprocess, sys, tempfile, time

from bench_server import get, running_server, temporary_home

arguments = [a for a in sys.argv[1:] if a != "--app"]
in_app = "--app" in sys.argv[1:]
build = arguments[0] if arguments else "build/release"
server_bin = os.path.realpath(f"{build}/server/veloxa-server")
seed_bin = os.path.realpath(f"{build}/bench/startup_bench")
window_bin = os.path.realpath(f"{build}/bench/dashboard_window_bench")
records = int(os.environ.get("RECORDS", "1000000"))
runs = int(os.environ.get("RUNS", "3"))
stream_s = int(os.environ.get("STREAM_S", "20"))
settle_s = int(os.environ.get("SETTLE_S", "5"))
browser_bin = next((b for b in ("/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell",
                                "/usr/bin/chromium") if os.access(b, os.X_OK)), None)

# Put in every document before its own scripts: the page's long tasks, and the frame in which the cards and
# the chart are first drawn.
PROBE = """
window.__vx = { long: [], drawn: null, read: null };
new PerformanceObserver(list => { for (const e of list.getEntries()) window.__vx.long.push([e.startTime, e.duration]); })
  .observe({ type: 'longtask', buffered: true });
(function watch() {
  const card = document.getElementById('cToday');
  const chart = typeof Chart !== 'undefined' && document.getElementById('chart') ? Chart.getChart('chart') : undefined;
  const note = document.getElementById('rangeNote');
  if (window.__vx.drawn === null && card && card.textContent !== '\\u2013' && chart && chart.data.datasets.length)
    window.__vx.drawn = performance.now();
  if (window.__vx.read === null && note && note.textContent !== '' && window.__vx.drawn !== null &&
      !document.querySelector('[aria-busy]'))
    window.__vx.read = performance.now();
  // Watched no further once both are seen, so that the watch asks for no frames of its own later.
  if (window.__vx.read === null) requestAnimationFrame(watch);
})();
"""


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read()


def renderer_pids(session):
    """The renderer processes in the session `session`. Qt WebEngine's renderers keep the command line of the
    zygote they were forked from: a zygote's child is a renderer."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = command_line(pid)
            if os.getsid(int(pid)) != session:
                continue
            if b"--type=renderer" not in cmdline:
                with open(f"/proc/{pid}/stat") as f:
                    parent = f.read().rsplit(")", 1)[1].split()[1]
                if b"--type=zygote" not in cmdline or b"--type=zygote" not in command_line(parent):
                    continue
        except (OSError, ValueError):
            continue
        found.append(pid)
    return found


def renderer_cpu_s(session):
    """The processor time the renderers in the session `session` have used so far, in seconds: unlike the
    wall time it does not grow when other programs hold the cores."""
    total = 0
    for pid in renderer_pids(session):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def renderer_mib(session):
    """The resident memory of the renderer processes in the session `session` now, its anonymous (private)
    part, and its peak, in MiB."""
    now = anonymous = peak = 0
    for pid in renderer_pids(session):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except (OSError, ValueError):
            continue
        now += int(fields["VmRSS"].split()[0]) / 1024
        anonymous += int(fields["RssAnon"].split()[0]) / 1024
        peak += int(fields["VmHWM"].split()[0]) / 1024
    return now, anonymous, peak


class RendererSession:
    """A process whose session holds the renderer measured: its memory and processor time, and its end."""

    def renderer_mib(self):
        return renderer_mib(self.process.pid)

    def renderer_cpu_s(self):
        return renderer_cpu_s(self.process.pid)

    def close(self):
        try:
            os.killpg(self.process.pid, 9)
        except ProcessLookupError:
            pass
        self.process.wait()


class Browser(RendererSession):
    """Headless Chromium over --remote-debugging-pipe (fds 3 and 4, NUL-ended JSON messages)."""

    def __init__(self, profile):
        to_browser, self.commands = os.pipe()
        self.replies, from_browser = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", f"--user-data-dir={profile}", "--remote-debugging-pipe",
                 "--window-size=1280,860"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")

        def pipes():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)
        self.process = subprocess.Popen([browser_bin, *flags, "about:blank"], preexec_fn=pipes, pass_fds=(3, 4),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(to_browser)
        os.close(from_browser)
        self.pending, self.last_id, self.session = b"", 0, None

    def call(self, method, params=None, limit_s=60):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + limit_s
        while True:
            while b"\0" not in self.pending:
                if time.monotonic() > deadline:
                    sys.exit(f"no answer to {method}")
                self.pending += os.read(self.replies, 1 << 20)
            text, _, self.pending = self.pending.partition(b"\0")
            reply = json.loads(text)
            if reply.get("id") == self.last_id:
                return reply.get("result", {})

    def open_page(self):
        # The browser's first tab, so that the page's renderer is the only one.
        deadline = time.monotonic() + 30
        while not (pages := [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]):
            if time.monotonic() > deadline:
                sys.exit("the browser opened no tab")
            time.sleep(0.1)
        target = pages[0]["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def add_script(self, source):
        self.call("Page.addScriptToEvaluateOnNewDocument", {"source": source})

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})["result"].get("value")

    def close(self):
        super().close()
        os.close(self.commands)
        os.close(self.replies)


class AppWindow(RendererSession):
    """The app's dashboard window in dashboard_window_bench, one JSON line each way per request."""

    def __init__(self, profile):
        environment = dict(os.environ, HOME=profile, XDG_RUNTIME_DIR=profile, XDG_CONFIG_HOME=f"{profile}/.config",
                           XDG_CACHE_HOME=f"{profile}/.cache", XDG_DATA_HOME=f"{profile}/.local/share")
        environment.setdefault("QT_QPA_PLATFORM", "offscreen")
        if os.geteuid() == 0:
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.process = subprocess.Popen([window_bin], env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def request(self, **member):
        self.process.stdin.write(json.dumps(member).encode() + b"\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            sys.exit("the app's window ended")
        return json.loads(line)["value"]

    def open_page(self):
        pass

    def add_script(self, source):
        self.request(script=source)

    def navigate(self, url):
        self.request(load=url)

    def evaluate(self, expression):
        return self.request(evaluate=expression)


def claude_line(k):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    return ('{"type":"assistant","sessionId":"dash-%d","timestamp":"%s","cwd":"/w","message":{"model":"claude-x",'
            '"usage":{"input_tokens":%d,"cache_read_input_tokens":3,"output_tokens":%d}}}\n' % (k % 7, stamp, 10 + k, k))


def longest(tasks, since_ms=0.0):
    later = [d for start, d in tasks if start >= since_ms]
    return (max(later) if later else 0.0), len(later)


def main():
    if in_app and not os.access(window_bin, os.X_OK):
        sys.exit(f"no {window_bin}: build the app (VELOXA_BUILD_APP=ON) in {build}")
    if not in_app and browser_bin is None:
        sys.exit("no headless Chromium: apt-get install chromium-headless-shell")
    with temporary_home("veloxa-dashboard-load-") as home:
        subprocess.run([seed_bin, "--make", home, str(records)], check=True, stdout=subprocess.DEVNULL)
        with running_server(server_bin, home) as (server, port):
            body = get(port, "/api/data")
            print(f"{records} records, /api/data {len(body) / 1e6:.1f} MB")
            transcript = f"{home}/.claude/projects/-w/dash.jsonl"
            os.makedirs(os.path.dirname(transcript), exist_ok=True)
            line = 0
            for run in range(runs):
                profile = tempfile.mkdtemp(prefix="veloxa-dashboard-profile-")
                browser = AppWindow(profile) if in_app else Browser(profile)
                try:
                    browser.open_page()
                    browser.add_script(PROBE)
                    browser.navigate(f"http://127.0.0.1:{port}/")
                    cpu_before = browser.renderer_cpu_s()
                    deadline = time.monotonic() + 120
                    state = None
                    while time.monotonic() < deadline:
                        state = browser.evaluate("window.__vx && [window.__vx.drawn, window.__vx.read]")
                        if state and state[1] is not None:
                            break
                        time.sleep(0.05)
                    if not state or state[1] is None:
                        sys.exit(f"the dashboard did not finish loading: {state}")
                    load_cpu = browser.renderer_cpu_s() - cpu_before
                    time.sleep(settle_s)
                    loaded_rss, loaded_anonymous, _ = browser.renderer_mib()
                    load_long, load_count = longest(browser.evaluate("window.__vx.long"))
                    # Usage arrives while everything in memory is shown.
                    browser.evaluate("document.getElementById('range').value = '0';"
                                     "document.getElementById('range').dispatchEvent(new Event('change'))")
                    time.sleep(1)
                    since = browser.evaluate("performance.now()")
                    for _ in range(stream_s):
                        with open(transcript, "a") as out:
                            out.write(claude_line(line))
                        line += 1
                        time.sleep(1)
                    time.sleep(2)
                    stream_long, stream_count = longest(browser.evaluate("window.__vx.long"), since)
                    rss, anonymous, peak = browser.renderer_mib()
                    load_avg = os.getloadavg()[0]
                    print(f"run {run + 1} (load {load_avg:.1f}): cards and first chart {state[0]:.0f} ms, every record "
                          f"read {state[1]:.0f} ms, renderer processor time {load_cpu:.2f} s; "
                          f"longest task loading {load_long:.0f} ms ({load_count} over 50 ms), while usage arrives "
                          f"{stream_long:.0f} ms ({stream_count} over 50 ms); renderer {loaded_rss:.0f} MiB "
                          f"{settle_s} s after loading, {rss:.0f} MiB after the stream, peak {peak:.0f} MiB")
                finally:
                    browser.close()
                    shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
