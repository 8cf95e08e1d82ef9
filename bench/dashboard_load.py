#!/usr/bin/env python3
"""The dashboard page over a year of records, in a headless Chromium, against the real server.

Seeds a temporary HOME with RECORDS stored records (`startup_bench --make`), starts veloxa-server there on a
port the system picks, and opens the dashboard in Debian's headless Chromium (driven over its DevTools pipe,
with a new empty profile). Prints, RUNS times over:
- the time from navigation to the cards and the first chart drawn (the first animation frame in which the
  today card holds a figure and the chart has its datasets), and to every record read;
- the longest tasks of the page (PerformanceObserver 'longtask') while it loads, and while usage arrives
  (one transcript line a second for STREAM_S seconds, "everything in memory" selected);
- the renderer's resident memory after the load, after the stream and its peak (VmHWM), in MiB.
The temporary HOME and the browser's profile are removed on every exit.

    bench/dashboard_load.py [release build folder, default build/release]
Environment: RECORDS (default 1000000), RUNS (default 3), STREAM_S (default 20), SETTLE_S (default 5).
"""
import json, os, shutil, subprocess, sys, tempfile, time

from bench_server import get, running_server, temporary_home

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
server_bin = os.path.realpath(f"{build}/server/veloxa-server")
seed_bin = os.path.realpath(f"{build}/bench/startup_bench")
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
  if (window.__vx.read === null && note && note.textContent !== '' && window.__vx.drawn !== null)
    window.__vx.read = performance.now();
  requestAnimationFrame(watch);
})();
"""


class Browser:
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

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})["result"].get("value")

    def renderer_mib(self):
        """The renderer processes' resident memory now, its anonymous (private) part, and its peak, in MiB."""
        now = anonymous = peak = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
                if b"--type=renderer" not in cmdline or os.getsid(int(pid)) != self.process.pid:
                    continue
                with open(f"/proc/{pid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except (OSError, ValueError):
                continue
            now += int(fields["VmRSS"].split()[0]) / 1024
            anonymous += int(fields["RssAnon"].split()[0]) / 1024
            peak += int(fields["VmHWM"].split()[0]) / 1024
        return now, anonymous, peak

    def close(self):
        try:
            os.killpg(self.process.pid, 9)
        except ProcessLookupError:
            pass
        self.process.wait()
        os.close(self.commands)
        os.close(self.replies)


def claude_line(k):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
    return ('{"type":"assistant","sessionId":"dash-%d","timestamp":"%s","cwd":"/w","message":{"model":"claude-x",'
            '"usage":{"input_tokens":%d,"cache_read_input_tokens":3,"output_tokens":%d}}}\n' % (k % 7, stamp, 10 + k, k))


def longest(tasks, since_ms=0.0):
    later = [d for start, d in tasks if start >= since_ms]
    return (max(later) if later else 0.0), len(later)


def main():
    if browser_bin is None:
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
                browser = Browser(profile)
                try:
                    browser.open_page()
                    browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
                    browser.call("Page.navigate", {"url": f"http://127.0.0.1:{port}/"})
                    deadline = time.monotonic() + 120
                    state = None
                    while time.monotonic() < deadline:
                        state = browser.evaluate("window.__vx && [window.__vx.drawn, window.__vx.read]")
                        if state and state[1] is not None:
                            break
                        time.sleep(0.05)
                    if not state or state[1] is None:
                        sys.exit(f"the dashboard did not finish loading: {state}")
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
                    print(f"run {run + 1}: cards and first chart {state[0]:.0f} ms, every record read {state[1]:.0f} ms; "
                          f"longest task loading {load_long:.0f} ms ({load_count} over 50 ms), while usage arrives "
                          f"{stream_long:.0f} ms ({stream_count} over 50 ms); renderer {loaded_rss:.0f} MiB "
                          f"{settle_s} s after loading, {rss:.0f} MiB after the stream, peak {peak:.0f} MiB")
                finally:
                    browser.close()
                    shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
