#!/usr/bin/env python3
"""kelvara-cli metrics against the real thing: Debian's promtool checks the exposition, and a
real Prometheus on loopback scrapes `metrics --listen` and, through node_exporter's textfile
collector, the file `metrics --textfile` keeps; its PromQL answers must be the figures
`report --json` gives for the same home. Deleting a log and restarting the exporter must not
make the token counters go down: the history keeps what the logs no longer show.

    metrics_suite.py --kelvara-cli PATH --fetch PATH/fetch-prometheus

Every wait is bounded; every process started is ended. Exit 77 (skipped) only when the
packages cannot be had outside CI."""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

NOW = time.time()


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000Z"


def claude_line(session, message, model, t, usage):
    return json.dumps({
        "type": "assistant", "cwd": "/src/app", "sessionId": session, "version": "2.0.55",
        "timestamp": iso(t), "requestId": "req_" + message,
        "message": {"model": model, "id": message, "type": "message", "role": "assistant",
                    "content": [{"type": "text", "text": "ok"}], "usage": usage}})


def make_home(home):
    """Two Claude Code sessions (one with a model whose name needs escaping in a label) and
    one Codex rollout whose rate limits are current. Returns the session file to delete."""
    project = home / ".claude" / "projects" / "-src-app"
    project.mkdir(parents=True)
    usage = {"input_tokens": 10, "cache_creation_input_tokens": 300,
             "cache_read_input_tokens": 2000, "output_tokens": 40,
             "cache_creation": {"ephemeral_5m_input_tokens": 200, "ephemeral_1h_input_tokens": 100}}
    first = project / "11111111-1111-4111-8111-111111111111.jsonl"
    first.write_text(
        claude_line("11111111-1111-4111-8111-111111111111", "msg_a", "claude-sonnet-4-5",
                    NOW - 7200, usage) + "\n" +
        claude_line("11111111-1111-4111-8111-111111111111", "msg_b", 'odd "model"\\x',
                    NOW - 7100, usage) + "\n")
    second = project / "22222222-2222-4222-8222-222222222222.jsonl"
    second.write_text(claude_line("22222222-2222-4222-8222-222222222222", "msg_c",
                                  "claude-sonnet-4-5", NOW - 600, usage) + "\n")
    day = time.gmtime(NOW - 1800)
    rollouts = home / ".codex" / "sessions" / time.strftime("%Y/%m/%d", day)
    rollouts.mkdir(parents=True)
    totals = {"input_tokens": 5000, "cached_input_tokens": 4000, "output_tokens": 70,
              "reasoning_output_tokens": 20, "total_tokens": 5070}
    limits = {"primary": {"used_percent": 41.0, "window_minutes": 300,
                          "resets_at": int(NOW + 3600)},
              "secondary": {"used_percent": 63.0, "window_minutes": 10080,
                            "resets_at": int(NOW + 86400)}}
    lines = [
        {"timestamp": iso(NOW - 1800), "type": "session_meta",
         "payload": {"id": "019aad50-a7e6-7422-b7a8-0b384290624f", "timestamp": iso(NOW - 1800),
                     "cwd": "/src/app", "originator": "codex_cli_rs", "cli_version": "0.60.1"}},
        {"timestamp": iso(NOW - 1790), "type": "turn_context",
         "payload": {"cwd": "/src/app", "model": "gpt-5"}},
        {"timestamp": iso(NOW - 1780), "type": "event_msg",
         "payload": {"type": "token_count",
                     "info": {"total_token_usage": totals, "last_token_usage": totals},
                     "rate_limits": limits}},
    ]
    (rollouts / ("rollout-" + time.strftime("%Y-%m-%dT%H-%M-%S", day) +
                 "-019aad50-a7e6-7422-b7a8-0b384290624f.jsonl")).write_text(
        "".join(json.dumps(line) + "\n" for line in lines))
    return first


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read().decode()


def wait_for(what, check, seconds=40):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except OSError as error:
            last = error
        time.sleep(0.3)
    raise AssertionError(f"gave up waiting for {what} after {seconds} s: {last!r}")


def samples(text, name):
    """{labels-tuple: value} of one metric family's samples."""
    found = {}
    for line in text.splitlines():
        if not line.startswith(name + "{"):
            continue
        labels, value = line[len(name) + 1:].rsplit("} ", 1)
        found[labels] = float(value)
    return found


class Run:
    def __init__(self, cli, bin_dir, work):
        self.cli, self.bin, self.work = cli, bin_dir, work
        self.env = dict(os.environ, XDG_STATE_HOME=str(work / "state"),
                        XDG_CONFIG_HOME=str(work / "config"))
        self.processes = []

    def start(self, command, log):
        out = open(self.work / log, "w")
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                   start_new_session=True)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                raise AssertionError(f"{process.args[0]} did not stop within 5 s of SIGTERM")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def cli_out(self, *arguments):
        return subprocess.run([self.cli, *arguments], check=True, capture_output=True, text=True,
                              env=self.env, timeout=60).stdout

    def query(self, prometheus, promql):
        answer = json.loads(get(f"http://127.0.0.1:{prometheus}/api/v1/query?" +
                                urllib.parse.urlencode({"query": promql})))
        assert answer["status"] == "success", answer
        return {tuple(sorted(r["metric"].items())): float(r["value"][1])
                for r in answer["data"]["result"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kelvara-cli", required=True)
    parser.add_argument("--fetch", required=True)
    options = parser.parse_args()
    fetched = subprocess.run([options.fetch], capture_output=True, text=True)
    if fetched.returncode != 0:
        print(fetched.stderr, file=sys.stderr)
        if os.environ.get("CI"):
            return 1
        print("metrics_suite: Prometheus's packages cannot be had here; skipped", file=sys.stderr)
        return 77
    bin_dir = Path(fetched.stdout.strip()) / "usr" / "bin"

    work = Path(tempfile.mkdtemp(prefix="kelvara-metrics-"))
    run = Run(options.kelvara_cli, bin_dir, work)
    try:
        home = work / "home"
        deleted = make_home(home)
        report = {s["tool"]: s for s in json.loads(run.cli_out("report", "--home", str(home),
                                                               "--json"))}
        assert set(report) == {"cc", "cx"}, report

        # The exposition itself: promtool's lint, and the figures report gives.
        once = run.cli_out("metrics", "--home", str(home))
        lint = subprocess.run([bin_dir / "promtool", "check", "metrics"], input=once,
                              capture_output=True, text=True, timeout=30)
        assert lint.returncode == 0, lint.stdout + lint.stderr
        tokens = samples(once, "kelvara_tokens_total")
        for tool, snapshot in report.items():
            mine = sum(v for k, v in tokens.items() if f'tool="{tool}"' in k)
            assert mine == snapshot["lifetimeTokens"], (tool, mine, snapshot["lifetimeTokens"])
        assert any('model="odd \\"model\\"\\\\x"' in k for k in tokens), tokens.keys()
        limits = samples(once, "kelvara_limit_used_ratio")
        assert limits[next(k for k in limits if 'window="weekly"' in k)] == \
            report["cx"]["weekUsedPercent"] / 100, limits

        # A real Prometheus scraping both ways.
        textfiles = work / "textfiles"
        textfiles.mkdir()
        listen = run.start([options.kelvara_cli, "metrics", "--home", str(home), "--listen",
                            "127.0.0.1:0"], "listen.log")
        served = wait_for("the exporter's port", lambda: [
            line.rsplit(":", 1)[1].split("/")[0] for line in (work / "listen.log").read_text()
            .splitlines() if "serving metrics on" in line])[0]
        textfile = run.start([options.kelvara_cli, "metrics", "--home", str(home), "--textfile",
                              str(textfiles / "kelvara.prom")], "textfile.log")
        node_port, prometheus_port = free_port(), free_port()
        run.start([bin_dir / "prometheus-node-exporter", "--collector.disable-defaults",
                   "--collector.textfile", f"--collector.textfile.directory={textfiles}",
                   f"--web.listen-address=127.0.0.1:{node_port}"], "node-exporter.log")
        (work / "prometheus.yml").write_text(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: kelvara
    static_configs: [{{targets: ["127.0.0.1:{served}"]}}]
  - job_name: node
    static_configs: [{{targets: ["127.0.0.1:{node_port}"]}}]
""")
        prometheus = run.start([bin_dir / "prometheus", f"--config.file={work}/prometheus.yml",
                                f"--storage.tsdb.path={work}/tsdb",
                                f"--web.listen-address=127.0.0.1:{prometheus_port}"],
                               "prometheus.log")

        def per_job():
            got = run.query(prometheus_port, "sum by (job, tool) (kelvara_tokens_total)")
            return got if len(got) == 4 else None

        got = wait_for("both scrapes in Prometheus", per_job)
        for (job_tool), value in got.items():
            tool = dict(job_tool)["tool"]
            assert value == report[tool]["lifetimeTokens"], (job_tool, value)
        nearest = run.query(prometheus_port, 'max by (tool) (kelvara_limit_used_ratio{job="kelvara"})')
        assert nearest == {(("tool", "cx"),): report["cx"]["weekUsedPercent"] / 100}, nearest

        # A deleted log: no counter's sum goes down, neither while the exporters run (they
        # keep what they read) nor after a restart (the history keeps what the logs no
        # longer show, as tokens of model and kind "unknown").
        before = report["cc"]["lifetimeTokens"]
        deleted.unlink()
        time.sleep(6)  # past a cycle of the textfile and two scrapes
        for job in ("kelvara", "node"):
            total = run.query(prometheus_port,
                              f'sum by (tool) (kelvara_tokens_total{{job="{job}"}})')
            assert total[(("tool", "cc"),)] == before, (job, total)
        run.stop(listen)
        run.stop(textfile)
        again = run.cli_out("metrics", "--home", str(home))
        lint = subprocess.run([bin_dir / "promtool", "check", "metrics"], input=again,
                              capture_output=True, text=True, timeout=30)
        assert lint.returncode == 0, lint.stdout + lint.stderr
        tokens = samples(again, "kelvara_tokens_total")
        cc = sum(v for k, v in tokens.items() if 'tool="cc"' in k)
        assert cc == before, (cc, before)
        assert any('tool="cc"' in k and 'kind="unknown"' in k and v > 0
                   for k, v in tokens.items()), tokens
        sessions = samples(again, "kelvara_sessions_total")
        assert sessions[next(k for k in sessions if 'tool="cc"' in k)] == \
            report["cc"]["lifetimeSessions"], sessions
        run.stop(prometheus)
        print("metrics_suite: 1 passed, 0 failed")
        return 0
    except AssertionError as error:
        for log in sorted(work.glob("*.log")):
            print(f"--- {log.name}\n{log.read_text()[-3000:]}", file=sys.stderr)
        print(f"metrics_suite: FAILED: {error}", file=sys.stderr)
        return 1
    finally:
        run.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
