#!/usr/bin/env python3
"""Runs the real Claude Code or Codex client against our mock model server and checks that
`kelvara-cli report --json` adds up exactly what the server served.

    run_suite.py install [--pin newest|previous]   install a pinned pair, or find it cached
    run_suite.py CASE --kelvara-cli PATH --work DIR [--pin newest|previous] [--clients DIR]

The suite runs in a network namespace of its own that holds only the loopback device: it
starts itself again under `unshare -n` (or `unshare -rn` as an ordinary user), so nothing a
client tries can leave the machine. It exits with 77 (skipped) when it may not make such a
namespace, 0 when every check passed, and 1 otherwise.
"""

import argparse
import atexit
import datetime
import fcntl
import json
import math
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIPPED = 77
# The client versions each pin runs: the newest found, and the pair before, kept running.
PINS = {"newest": ("2.1.358", "0.177.4"), "previous": ("2.1.352", "0.177.3")}
HERE = Path(__file__).resolve().parent
ISOLATED = "KELVARA_REAL_CLIENTS_ISOLATED"
CLIENT_SECONDS = 40  # one client run; a hung client fails its step instead of the whole run


# ---- isolation ---------------------------------------------------------------------------


def network_devices():
    """The devices of this process's own network namespace (/sys shows the mounter's)."""
    try:
        lines = Path("/proc/self/net/dev").read_text().splitlines()[2:]
    except OSError:
        return []
    return sorted(line.split(":")[0].strip() for line in lines)


def bring_loopback_up():
    """`ip link set lo up`, without needing iproute2."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def namespace_flags():
    """The unshare flags that give this process a network namespace, or None."""
    unshare = shutil.which("unshare")
    if unshare is None:
        print("SKIP: unshare (util-linux) is not installed", flush=True)
        return None
    for flags in (["-n"], ["-rn"]):
        probe = subprocess.run([unshare, *flags, "true"], capture_output=True)
        if probe.returncode == 0:
            return [unshare, *flags]
    print("SKIP: this machine does not let us make a network namespace (unshare -rn: %s)"
          % probe.stderr.decode(errors="replace").strip(), flush=True)
    return None


# ---- the mock server ---------------------------------------------------------------------


class Mock:
    def __init__(self, api, folder, extra=()):
        self.record = folder / ("served-%s.json" % api)
        port_file = folder / ("port-%s" % api)
        port_file.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "mock_models.py"), "--api", api,
             "--record", str(self.record), "--port-file", str(port_file),
             "--max-requests", "60", "--max-seconds", "100", *extra]
            + (["--dump", os.environ["KELVARA_MOCK_DUMP"]] if os.environ.get("KELVARA_MOCK_DUMP")
               else []))
        deadline = time.monotonic() + 10
        while not port_file.exists():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise SystemExit("the mock server did not start")
            time.sleep(0.05)
        self.port = int(port_file.read_text())

    def served(self):
        return json.loads(self.record.read_text())

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---- checks ------------------------------------------------------------------------------


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, expected):
        if got == expected:
            print("  ok   %s = %s" % (what, json.dumps(got)))
        else:
            print("  FAIL %s: expected %s, got %s" % (what, json.dumps(expected),
                                                     json.dumps(got)))
            self.failures.append(what)

    def one_of(self, what, got, expected):
        """`got` equals one of the named `expected` values."""
        for name, value in expected.items():
            if got == value:
                print("  ok   %s = %s (%s)" % (what, json.dumps(got), name))
                return
        print("  FAIL %s: expected one of %s, got %s" % (what, json.dumps(expected),
                                                        json.dumps(got)))
        self.failures.append(what)

    def true(self, what, condition, detail=""):
        if condition:
            print("  ok   %s" % what)
        else:
            print("  FAIL %s %s" % (what, detail))
            self.failures.append(what)


def report(kelvara_cli, home, tool, now, variables=None):
    # The history of usage is kept below the home, which each run starts afresh: never in
    # the user's own state folder, and no session of an earlier run counts as deleted.
    # `variables` are those the user's shell would hand Kelvara too (CODEX_HOME).
    env = dict(os.environ, XDG_STATE_HOME=str(home / ".local" / "state"), **(variables or {}))
    result = subprocess.run(
        [kelvara_cli, "report", "--json", "--home", str(home), "--tools", tool,
         "--now", str(now), "--tz", "UTC"], capture_output=True, text=True, timeout=30, env=env)
    if result.returncode != 0:
        raise SystemExit("kelvara-cli report failed: %s" % result.stderr)
    snapshots = json.loads(result.stdout)
    return snapshots[0] if snapshots else {}


def report_by_model(kelvara_cli, home, tool, now, variables=None):
    """`report --by model --json` of one tool, by model name; prices from the carried table
    alone (no override file of the user's)."""
    env = dict(os.environ, XDG_STATE_HOME=str(home / ".local" / "state"),
               XDG_CONFIG_HOME=str(home / ".config-kelvara-suite"), **(variables or {}))
    result = subprocess.run(
        [kelvara_cli, "report", "--by", "model", "--json", "--home", str(home), "--tools", tool,
         "--now", str(now), "--tz", "UTC"], capture_output=True, text=True, timeout=30, env=env)
    if result.returncode != 0:
        raise SystemExit("kelvara-cli report --by model failed: %s" % result.stderr)
    return {row["model"]: row for row in json.loads(result.stdout)}


PRICES = json.loads((HERE.parent.parent / "KelvaraKit/usage/ApiPrices.json").read_text())


def price_of(model):
    """The carried table's price of a model name, by its rules: the first model that matches."""
    for entry in PRICES["models"]:
        match = entry.get("match", {})
        if (model in match.get("equals", []) + [entry["id"]]
                or any(model.startswith(s) for s in match.get("startsWith", []))
                or any(model.endswith(s) for s in match.get("endsWith", []))
                or any(s in model for s in match.get("contains", []))):
            return entry
    return None


def request_cost(entry, kinds):
    """What one served request costs at the table's prices: a request whose input is above
    its model's long-context count is priced whole at that tier."""
    prices = dict(entry)
    long = entry.get("longContext")
    prompt = kinds["input"] + kinds["cacheWrite5m"] + kinds["cacheWrite1h"] + kinds["cacheRead"]
    if long and prompt > long["above"]:
        prices = dict(entry, **{k: v for k, v in long.items() if k != "above"})
        prices.setdefault("input", entry["input"])
        prices.setdefault("output", entry["output"])
    write5 = prices.get("cacheWrite5m", prices["input"])
    write1 = prices.get("cacheWrite1h", write5)
    read = prices.get("cacheRead", prices["input"])
    return (kinds["input"] * prices["input"] + kinds["output"] * prices["output"]
            + kinds["cacheWrite5m"] * write5 + kinds["cacheWrite1h"] * write1
            + kinds["cacheRead"] * read) / 1e6


def check_by_model(checks, kelvara_cli, home, tool, served, kinds_of, variables=None):
    """Each model's tokens by kind are exactly what was served for it, and its API-equivalent
    cost is what the carried table's prices make of them; a model the table lacks is named as
    missing, never priced at $0."""
    got = report_by_model(kelvara_cli, home, tool, time.time(), variables)
    expected = {}
    for e in served:
        kinds = kinds_of(e["usage"])
        row = expected.setdefault(e["model"], {"tokens": dict.fromkeys(kinds, 0), "usd": 0.0})
        for kind, count in kinds.items():
            row["tokens"][kind] += count
        price = price_of(e["model"])
        row["usd"] += request_cost(price, kinds) if price else 0.0
    checks.equal("models by --by model", sorted(got), sorted(expected))
    for model, want in expected.items():
        row = got.get(model, {})
        tokens = {k: row.get("tokens", {}).get(k) for k in want["tokens"]}
        checks.equal("%s: tokens by kind" % model, tokens, want["tokens"])
        cost = row.get("apiEquivalentCost", {})
        if price_of(model):
            checks.true("%s: cost $%.6f at the table's prices" % (model, want["usd"]),
                        abs(cost.get("usd", -1) - want["usd"]) < 2e-6 and
                        not cost.get("isLowerBound"), json.dumps(cost))
        else:
            checks.equal("%s: has no price" % model, cost,
                         {"usd": 0, "isLowerBound": True, "modelsWithoutPrice": [model]})


def same_day(start, end):
    """Whether both moments fall on one day in UTC: a run across midnight splits "today"."""
    day = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).date()
    return day(start) == day(end)


def rounded(percent):
    # The snapshot rounds halves away from zero and clamps to 0...100.
    return max(0, min(100, int(math.floor(percent + 0.5))))


def run_client(what, argv, env, cwd, seconds=CLIENT_SECONDS):
    print("$ %s" % " ".join(argv[1:] if argv[0].endswith(("claude", "codex"))
                            else [Path(argv[0]).name] + argv[1:]),
          flush=True)
    started = time.monotonic()
    try:
        result = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True,
                                timeout=seconds, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise SystemExit("%s: the client did not finish within %d s" % (what, seconds))
    print("  (%s took %.1f s, exit %d)" % (what, time.monotonic() - started, result.returncode))
    if result.returncode != 0:
        print(result.stdout[-2000:])
        print(result.stderr[-2000:])
        raise SystemExit("%s: the client failed" % what)
    return result


# ---- Claude Code -------------------------------------------------------------------------


def claude_total(usage):
    return (usage["input_tokens"] + usage["output_tokens"] +
            usage["cache_creation_input_tokens"] + usage["cache_read_input_tokens"])


def claude_code(args, work):
    claude = str(Path(args.clients) / "node_modules/.bin/claude")
    home = work / "home-claude-code"
    project = work / "project-claude-code"
    for folder in (home, project):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    mock = Mock("messages", work)
    # Onboarding done and the project folder trusted: print mode then asks nothing.
    (home / ".claude.json").write_text(json.dumps({
        "hasCompletedOnboarding": True,
        "projects": {str(project): {"hasTrustDialogAccepted": True}},
    }))
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "TMPDIR": str(work / "tmp-claude-code"),
        "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % mock.port,
        "ANTHROPIC_API_KEY": "sk-ant-kelvara-test-not-a-key",
        "DISABLE_AUTOUPDATER": "1",
        "DISABLE_TELEMETRY": "1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "CLAUDE_CODE_ENABLE_TELEMETRY": "0",
        # The project folder lies inside this repository's build tree: keep git from finding it.
        "GIT_CEILING_DIRECTORIES": str(work),
    }
    os.makedirs(env["TMPDIR"], exist_ok=True)
    base = [claude, "-p", "--output-format", "json", "--allowedTools=Bash(echo *)"]
    checks = Checks()
    started = time.time()
    sessions = {}  # request number -> the sessions holding the reply: its own, then a fork's

    def step(what, extra, prompt):
        before = len(mock.served()["served"])
        result = run_client(what, base + extra + ["--", prompt], env, project)
        session = json.loads(result.stdout.strip().splitlines()[-1])["session_id"]
        served = mock.served()["served"]
        for entry in served[before:]:
            sessions[entry["n"]] = [session]
        print("  served %s" % ", ".join("%s %d" % (e["kind"], claude_total(e["usage"]))
                                        for e in served[before:]))
        return session, served

    def verify(served, current):
        now = time.time()
        got = report(args.kelvara_cli, home, "cc", now)
        lifetime = sum(claude_total(e["usage"]) for e in served)
        checks.equal("lifetimeTokens", got.get("lifetimeTokens"), lifetime)
        checks.equal("weekTokens", got.get("weekTokens"), lifetime)
        if same_day(started, now):
            checks.equal("todayTokens", got.get("todayTokens"), lifetime)
            checks.equal("todayOutput", got.get("todayOutput"),
                         sum(e["usage"]["output_tokens"] for e in served))
        # A reply copied into a fork is counted once, in the copy read first; which file that
        # is depends on the order of the folder listing. Either way is right, as long as every
        # copied reply goes with one of its sessions.
        scenarios = {}
        for reading, pick in (("parent read first", 0), ("fork read first", -1)):
            owner = {e["n"]: sessions[e["n"]][pick] for e in served}
            mine = [e for e in served if owner[e["n"]] == current]
            scenarios[reading] = {
                "sessionTokens": sum(claude_total(e["usage"]) for e in mine),
                "sessionOutput": sum(e["usage"]["output_tokens"] for e in mine),
                "sessionCacheRead": sum(e["usage"]["cache_read_input_tokens"] for e in mine),
                "lifetimeSessions": len(set(owner.values())),
            }
            if same_day(started, now):
                scenarios[reading]["todaySessions"] = len(set(owner.values()))
        checks.one_of("current session", {k: got.get(k) for k in scenarios["parent read first"]},
                      scenarios)
        checks.equal("windowUsedPercent", got.get("windowUsedPercent"), None)
        # Without reported limits the window is estimated: seconds of replies, one block.
        checks.equal("windowTokens", got.get("windowTokens"), lifetime)
        check_by_model(checks, args.kelvara_cli, home, "cc", served, lambda u: {
            "input": u["input_tokens"],
            "cacheWrite5m": u["cache_creation_input_tokens"]
            - u["cache_creation"]["ephemeral_1h_input_tokens"],
            "cacheWrite1h": u["cache_creation"]["ephemeral_1h_input_tokens"],
            "cacheRead": u["cache_read_input_tokens"],
            "output": u["output_tokens"]})

    transcripts = home / ".claude/projects"

    def lines_of(session):
        found = list(transcripts.glob("*/%s.jsonl" % session))
        return [json.loads(l) for l in found[0].read_text().splitlines() if l.strip()] \
            if found else []

    try:
        first, served = step("a reply of three content blocks, then a tool result", [],
                             "Run two checks. [blocks]")
        blocks = [e for e in served if e["kind"] == "blocks"][0]
        copies = [l for l in lines_of(first) if l.get("type") == "assistant"
                  and l.get("message", {}).get("id") == blocks["id"]]
        checks.true("the reply of three blocks is written as three lines", len(copies) == 3,
                    "(%d lines)" % len(copies))
        verify(served, first)

        session, served = step("a reply without a request id (--resume)",
                               ["--resume", first], "Once more. [no-request-id]")
        checks.equal("--resume keeps the session", session, first)
        bare = [l for l in lines_of(first) if l.get("type") == "assistant"
                and "requestId" not in l]
        checks.true("the reply without a request id is written without requestId", len(bare) > 0)
        verify(served, first)

        session, served = step("--continue", ["--continue"], "And again. [plain]")
        checks.equal("--continue keeps the session", session, first)
        verify(served, first)

        fork, served = step("--fork-session", ["--resume", first, "--fork-session"],
                            "A side road. [plain]")
        checks.true("--fork-session starts a new session", fork != first)
        for copies in sessions.values():
            if copies[0] == first:
                copies.append(fork)
        parent_ids = {l["message"]["id"] for l in lines_of(first) if l.get("type") == "assistant"}
        copied = {l["message"]["id"] for l in lines_of(fork) if l.get("type") == "assistant"}
        checks.true("the fork copies the parent's replies", parent_ids <= copied,
                    "(%d of %d)" % (len(parent_ids & copied), len(parent_ids)))
        verify(served, fork)

        third, served = step("a subagent", [], "Ask a helper. [subagent]")
        agents = list(transcripts.glob("*/%s/subagents/agent-*.jsonl" % third))
        checks.true("the subagent has a transcript of its own", len(agents) == 1,
                    "(%d files)" % len(agents))
        checks.true("the subagent's reply was served",
                    any(e["kind"] == "sub-task" for e in served))
        verify(served, third)

        # In the foreground, the parent's tool result line carries the subagent's usage as
        # well (toolUseResult.usage): that is no reply of its own and must not count.
        session, served = step("a subagent in the foreground", ["--continue"],
                               "Ask again and wait. [subagent-fg]")
        checks.equal("--continue keeps the session", session, third)
        agents = list(transcripts.glob("*/%s/subagents/agent-*.jsonl" % third))
        checks.true("the second subagent has a transcript of its own", len(agents) == 2,
                    "(%d files)" % len(agents))
        carried = [l for l in lines_of(third) if isinstance(l.get("toolUseResult"), dict)
                   and "usage" in l["toolUseResult"]]
        checks.true("the parent's tool result carries the subagent's usage", len(carried) == 1,
                    "(%d lines)" % len(carried))
        verify(served, third)
        unanswered = mock.served()["unanswered"]
        checks.true("no request the mock did not expect", not unanswered, json.dumps(unanswered))
    finally:
        mock.stop()
    return checks


# ---- Claude Code: what only its cost-state lines know -------------------------------------


class ClaudeHome:
    """A home and project for Claude Code in print mode, talking to a fresh mock."""

    def __init__(self, args, work, name):
        self.claude = str(Path(args.clients) / "node_modules/.bin/claude")
        self.home = work / ("home-" + name)
        self.project = work / ("project-" + name)
        for folder in (self.home, self.project):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir(parents=True)
        self.mock = Mock("messages", work)
        (self.home / ".claude.json").write_text(json.dumps({
            "hasCompletedOnboarding": True,
            "projects": {str(self.project): {"hasTrustDialogAccepted": True}},
        }))
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "TMPDIR": str(work / ("tmp-" + name)),
            "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % self.mock.port,
            "ANTHROPIC_API_KEY": "sk-ant-kelvara-test-not-a-key",
            "DISABLE_AUTOUPDATER": "1",
            "DISABLE_TELEMETRY": "1",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "CLAUDE_CODE_ENABLE_TELEMETRY": "0",
            "GIT_CEILING_DIRECTORIES": str(work),
        }
        os.makedirs(self.env["TMPDIR"], exist_ok=True)
        self.transcripts = self.home / ".claude/projects"

    def run(self, what, extra, prompt):
        """Runs one print-mode step; its session and what the mock served during it."""
        before = len(self.mock.served()["served"])
        result = run_client(what, [self.claude, "-p", "--output-format", "json"] + extra +
                            ["--", prompt], self.env, self.project)
        session = json.loads(result.stdout.strip().splitlines()[-1])["session_id"]
        served = self.mock.served()["served"]
        print("  served %s" % ", ".join("%s %d" % (e["kind"], claude_total(e["usage"]))
                                        for e in served[before:]))
        return session, served[before:]

    def lines(self, session):
        found = list(self.transcripts.glob("*/%s.jsonl" % session))
        return [json.loads(l) for l in found[0].read_text().splitlines() if l.strip()] \
            if found else []

    def report(self, args):
        return report(args.kelvara_cli, self.home, "cc", time.time())


def served_sums(served):
    """The report's figures of a list of served replies."""
    return {"tokens": sum(claude_total(e["usage"]) for e in served),
            "output": sum(e["usage"]["output_tokens"] for e in served),
            "cacheRead": sum(e["usage"]["cache_read_input_tokens"] for e in served)}


def check_lifetime(checks, got, served, started):
    sums = served_sums(served)
    checks.equal("lifetimeTokens", got.get("lifetimeTokens"), sums["tokens"])
    if same_day(started, time.time()):
        checks.equal("todayTokens", got.get("todayTokens"), sums["tokens"])
        checks.equal("todayOutput", got.get("todayOutput"), sums["output"])


def check_session(checks, got, served, sessions):
    sums = served_sums(served)
    checks.equal("current session", {k: got.get(k) for k in
                                     ("sessionTokens", "sessionOutput", "sessionCacheRead",
                                      "lifetimeSessions")},
                 {"sessionTokens": sums["tokens"], "sessionOutput": sums["output"],
                  "sessionCacheRead": sums["cacheRead"], "lifetimeSessions": sessions})


def claude_code_compaction(args, work):
    """Compaction by hand and on its own, and a stream cut after it began: served and paid
    for, written in no usage line, and counted from the session's cost-state lines."""
    at = ClaudeHome(args, work, "claude-code-compaction")
    # A window of the client's own reckoning that the [huge] reply fills past its threshold,
    # whatever the window of the model it names.
    at.env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"] = "200000"
    at.env["CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"] = "80"
    checks = Checks()
    started = time.time()
    try:
        session, served = at.run("a first reply", [], "Say hi. [plain]")
        _, more = at.run("/compact", ["--resume", session], "/compact")
        served += more
        boundaries = [l for l in at.lines(session) if l.get("subtype") == "compact_boundary"]
        checks.true("/compact writes a compact boundary", len(boundaries) == 1,
                    "(%d)" % len(boundaries))
        checks.true("the summary was served", len(more) >= 1)
        got = at.report(args)
        check_lifetime(checks, got, served, started)
        check_session(checks, got, served, 1)

        _, more = at.run("a stream cut after it began, then its retry", ["--resume", session],
                         "Once more. [cut]")
        served += more
        checks.true("the cut request and its retry were served",
                    [e["kind"] for e in more][:2] == ["cut-stream", "cut"],
                    json.dumps([e["kind"] for e in more]))
        cut = [e["id"] for e in more if e["kind"] == "cut-stream"]
        written = [l for l in at.lines(session) if l.get("type") == "assistant"
                   and (l.get("message") or {}).get("id") in cut]
        checks.true("the cut request has no usage line", not written)
        got = at.report(args)
        check_lifetime(checks, got, served, started)
        check_session(checks, got, served, 1)

        _, more = at.run("a context near the window", ["--resume", session], "Big. [huge]")
        served += more
        _, more = at.run("compacted on its own", ["--resume", session], "Go on. [plain]")
        served += more
        auto = [l for l in at.lines(session) if l.get("subtype") == "compact_boundary"
                and (l.get("compactMetadata") or {}).get("trigger") == "auto"]
        checks.true("the client compacted on its own", len(auto) == 1, "(%d)" % len(auto))
        got = at.report(args)
        check_lifetime(checks, got, served, started)
        check_session(checks, got, served, 1)
        unanswered = at.mock.served()["unanswered"]
        checks.true("no request the mock did not expect", not unanswered, json.dumps(unanswered))
    finally:
        at.mock.stop()
    return checks


def claude_code_forks(args, work):
    """A fork whose file sorts before its parent's: the parent's replies it copies stay the
    parent's, with the parent resumed after the fork and without."""
    at = ClaudeHome(args, work, "claude-code-forks")
    checks = Checks()
    started = time.time()
    # Session ids are random: the parent's sorts after any other.
    parent = "ffffffff-ffff-4fff-bfff-ffffffffffff"
    try:
        session, mine = at.run("the parent", ["--session-id", parent], "Say hi. [blocks]")
        checks.equal("the parent has the id asked for", session, parent)
        fork, theirs = at.run("a fork", ["--resume", parent, "--fork-session"],
                              "A side road. [plain]")
        checks.true("the fork's file sorts before its parent's", fork < parent)
        copies = [l for l in at.lines(fork) if l.get("type") == "assistant"
                  and l.get("requestSessionId") == parent]
        checks.true("the fork's copies name the parent", len(copies) > 0)
        got = at.report(args)
        check_lifetime(checks, got, mine + theirs, started)
        check_session(checks, got, theirs, 2)

        _, more = at.run("the parent resumed", ["--resume", parent], "Back again. [plain]")
        mine += more
        got = at.report(args)
        check_lifetime(checks, got, mine + theirs, started)
        check_session(checks, got, mine, 2)
        unanswered = at.mock.served()["unanswered"]
        checks.true("no request the mock did not expect", not unanswered, json.dumps(unanswered))
    finally:
        at.mock.stop()
    return checks


def claude_code_rewrite(args, work):
    """A transcript rewritten in place to the same size under a running `kelvara-cli watch`:
    what watch shows and sends is then what a fresh read of the same files shows."""
    checks = Checks()
    if not args.meter_sim:
        print("SKIP: no kelvara-meter-sim to run watch against")
        checks.skipped = True
        return checks
    at = ClaudeHome(args, work, "claude-code-rewrite")
    state = work / "state-claude-code-rewrite"
    state.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, XDG_STATE_HOME=str(state))
    meter = watch = None
    try:
        session, served = at.run("a first reply", [], "Say hi. [plain]")
        _, more = at.run("a second reply", ["--resume", session], "Again. [plain]")
        served += more
        meter = subprocess.Popen([args.meter_sim, "--version", "2", "--build", "3"],
                                 stdout=subprocess.PIPE, text=True)
        device = meter.stdout.readline().strip()
        watch = subprocess.Popen([args.kelvara_cli, "watch", "--home", str(at.home), "--device",
                                  device, "--pinned", "cc", "--no-history"],
                                 stdout=subprocess.PIPE, text=True, env=env)
        shown = []

        def next_line(seconds):
            # watch prints a line a cycle (every 5 s); a hung one fails the step.
            ready = select.select([watch.stdout], [], [], seconds)[0]
            line = watch.stdout.readline() if ready else ""
            if line:
                shown.append(line.split("  [")[0].split("  ", 1)[-1].strip())
            return bool(line)

        checks.true("watch shows the figures", next_line(20))
        # The first reply becomes another (other ids) with another cache read, each of the
        # same number of digits: the file keeps its size.
        transcript = next(at.transcripts.glob("*/%s.jsonl" % session))
        data = transcript.read_bytes()
        first = served[0]["id"][-6:].encode()
        data = data.replace(b"Kelvara" + first, b"Kelvara" + b"9" + first[1:])
        key = b'"cache_read_input_tokens":'
        at_key = data.index(key) + len(key)
        end = at_key
        while data[end:end + 1].isdigit():
            end += 1
        old = int(data[at_key:end])
        new = int(b"9" * (end - at_key))
        data = data[:at_key] + b"9" * (end - at_key) + data[end:]
        with open(transcript, "r+b") as out:
            out.write(data)
        checks.equal("the transcript keeps its size", transcript.stat().st_size, len(data))
        # Two cycles: the one that reads the change and the one after, which also weighs
        # the cost-state lines read again.
        checks.true("watch goes on", next_line(20) and next_line(20))
        fresh = subprocess.run([args.kelvara_cli, "watch", "--once", "--home", str(at.home),
                                "--device", device, "--pinned", "cc", "--no-history"],
                               capture_output=True, text=True, timeout=30, env=env)
        fresh_line = fresh.stdout.strip().split("  [")[0].split("  ", 1)[-1].strip()
        checks.equal("watch shows what a fresh read shows", shown[-1], fresh_line)
        got = report(args.kelvara_cli, at.home, "cc", time.time())
        sums = served_sums(served)
        # The rewritten reply's cache read is now `new`; the session's cost-state totals
        # still hold the served one, which the lines now exceed.
        checks.equal("lifetimeTokens", got.get("lifetimeTokens"), sums["tokens"] + new - old)
        checks.equal("sessionCacheRead", got.get("sessionCacheRead"),
                     sums["cacheRead"] + new - old)
    finally:
        for process in (watch, meter):
            if process is not None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        at.mock.stop()
    return checks


# ---- Claude Code's own limits, through its status line ------------------------------------


def short_private_folder(prefix):
    """A new folder, private to the user, whose path leaves room for a socket's name: in the
    temporary folder when its path is short, else in /tmp."""
    base = tempfile.gettempdir()
    if len(base) > 48:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def claude_code_limits(args, work):
    """Interactive Claude Code, logged in with a subscription's OAuth credentials, runs
    `kelvara-cli statusline` as its status line; the mock sends the subscription's limit
    headers. The status line shows them and the report then holds them."""
    claude = str(Path(args.clients) / "node_modules/.bin/claude")
    tmux = shutil.which("tmux")
    checks = Checks()
    if tmux is None:
        print("SKIP: tmux is not installed")
        checks.skipped = True
        return checks
    home = work / "home-claude-code-limits"
    project = work / "project-claude-code-limits"
    state = work / "state-claude-code-limits"
    for folder in (home, project, state):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    now = int(time.time())
    headers = {"5h-utilization": 0.374, "5h-reset": now + 2 * 3600 + 17,
               "7d-utilization": 0.871, "7d-reset": now + 4 * 86400 + 29, "status": "allowed"}
    mock = Mock("messages", work, ["--unified-limits", json.dumps(headers)])
    (home / ".claude").mkdir()
    credentials = home / ".claude/.credentials.json"
    credentials.write_text(json.dumps({"claudeAiOauth": {
        "accessToken": "sk-ant-oat01-kelvara-test-not-a-token",
        "refreshToken": "sk-ant-ort01-kelvara-test-not-a-token",
        "expiresAt": (now + 30 * 86400) * 1000,
        "scopes": ["user:inference", "user:profile"],
        "subscriptionType": "max"}}))
    credentials.chmod(0o600)
    (home / ".claude/settings.json").write_text(json.dumps({"statusLine": {
        "type": "command", "command": "%s statusline" % args.kelvara_cli}}))
    (home / ".claude.json").write_text(json.dumps({
        "hasCompletedOnboarding": True,
        "projects": {str(project): {"hasTrustDialogAccepted": True}},
    }))
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "TERM": "xterm-256color",
        "TZ": "UTC",
        "TMPDIR": str(work / "tmp-claude-code-limits"),
        "XDG_STATE_HOME": str(state),
        "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % mock.port,
        "DISABLE_AUTOUPDATER": "1",
        "DISABLE_TELEMETRY": "1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "CLAUDE_CODE_ENABLE_TELEMETRY": "0",
        "GIT_CEILING_DIRECTORIES": str(work),
    }
    os.makedirs(env["TMPDIR"], exist_ok=True)
    # A Unix socket's name holds at most 107 bytes, and the work folder lies under the clone,
    # whose path may be longer than that: the socket goes in a short folder of its own.
    sockets = short_private_folder("kelvara-tmux-")
    session = [tmux, "-S", os.path.join(sockets, "claude-code-limits.sock")]
    recorded = state / "kelvara/claude-limits.json"

    def screen():
        return subprocess.run(session + ["capture-pane", "-p"], capture_output=True, text=True,
                              timeout=10).stdout

    def wait_for(what, condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.25)
        print("  (gave up waiting for %s; the screen:)\n%s" % (what, screen()))
        return False

    def transcript_lines():
        return [json.loads(l) for f in (home / ".claude/projects").glob("*/*.jsonl")
                for l in f.read_text().splitlines() if l.strip()]

    expected_line = "5h 63%% left · resets %s · 7d 13%% left" % time.strftime(
        "%H:%M", time.gmtime(headers["5h-reset"]))
    try:
        print("$ claude (interactive, in tmux)", flush=True)
        subprocess.run(session + ["-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                                  "-c", str(project), claude], env=env, check=True, timeout=10)
        checks.true("the prompt is shown", wait_for("the prompt", lambda: "❯" in screen(), 30))
        subprocess.run(session + ["send-keys", "-l", "Say hi. [plain]"], check=True, timeout=10)
        time.sleep(0.5)
        subprocess.run(session + ["send-keys", "Enter"], check=True, timeout=10)
        checks.true("the limits are recorded",
                    wait_for("the state file", recorded.exists, CLIENT_SECONDS))
        checks.true("the status line shows them",
                    wait_for("the status line", lambda: expected_line in screen(), 15),
                    "(%s)" % expected_line)

        # Compaction in an interactive session, then the end of it: its cost-state lines
        # hold what it served and wrote no usage line of (the summary, the title requests).
        subprocess.run(session + ["send-keys", "-l", "/compact"], check=True, timeout=10)
        time.sleep(0.5)
        subprocess.run(session + ["send-keys", "Enter"], check=True, timeout=10)
        checks.true("the session is compacted", wait_for(
            "the compact boundary", lambda: any(l.get("subtype") == "compact_boundary"
                                                for l in transcript_lines()), CLIENT_SECONDS))
        subprocess.run(session + ["send-keys", "-l", "/exit"], check=True, timeout=10)
        time.sleep(0.5)
        subprocess.run(session + ["send-keys", "Enter"], check=True, timeout=10)
        checks.true("the client ends", wait_for("the end of the client", lambda: subprocess.run(
            session + ["has-session"], capture_output=True, timeout=10).returncode != 0, 20))
    finally:
        subprocess.run(session + ["kill-server"], capture_output=True, timeout=10)
        shutil.rmtree(sockets, ignore_errors=True)
        mock.stop()

    served = mock.served()["served"]
    checks.true("the mock served a reply", len(served) > 0)
    at = time.time()
    result = subprocess.run(
        [args.kelvara_cli, "report", "--json", "--home", str(home), "--tools", "cc",
         "--now", str(at), "--tz", "UTC"], capture_output=True, text=True, timeout=30,
        env=dict(os.environ, XDG_STATE_HOME=str(state)))
    got = (json.loads(result.stdout) or [{}])[0] if result.returncode == 0 else {}
    checks.equal("windowUsedPercent", got.get("windowUsedPercent"), 37)
    checks.equal("windowResetsIn", got.get("windowResetsIn"), int(headers["5h-reset"] - at))
    checks.equal("weekUsedPercent", got.get("weekUsedPercent"), 87)
    checks.equal("weekResetsIn", got.get("weekResetsIn"), int(headers["7d-reset"] - at))
    # Every request counts, also those written in no usage line (a title request to a
    # smaller model, the compaction's summary); the reported window began three hours ago, so
    # all of it is in the window.
    print("  served %s" % ", ".join("%s %s %d" % (e["kind"], e["model"], claude_total(e["usage"]))
                                    for e in served))
    written = {(l.get("message") or {}).get("id") for l in transcript_lines()
               if l.get("type") == "assistant"}
    checks.true("requests written in no usage line were served (the title, the summary)",
                len([e for e in served if e["id"] not in written]) >= 2)
    sums = served_sums(served)
    checks.equal("lifetimeTokens", got.get("lifetimeTokens"), sums["tokens"])
    checks.equal("sessionOutput", got.get("sessionOutput"), sums["output"])
    checks.equal("sessionCacheRead", got.get("sessionCacheRead"), sums["cacheRead"])
    checks.equal("windowTokens", got.get("windowTokens"), got.get("lifetimeTokens"))
    if args.meter_sim:
        meter_line = meter_shows(args, home, state)
        checks.true("the meter shows both percentages",
                    "Claude Code: window" in meter_line and "(37%)" in meter_line
                    and "| week" in meter_line and "(87%)" in meter_line, "(%s)" % meter_line)
    return checks


def meter_shows(args, home, state):
    """The line kelvara-meter-sim shows for Claude Code after one `kelvara-cli watch` cycle."""
    meter = subprocess.Popen([args.meter_sim, "--version", "2", "--build", "3"],
                             stdout=subprocess.PIPE, text=True)
    try:
        device = meter.stdout.readline().strip()
        subprocess.run([args.kelvara_cli, "watch", "--once", "--home", str(home), "--device",
                        device, "--pinned", "cc"], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, XDG_STATE_HOME=str(state)))
    finally:
        meter.terminate()
        shown, _ = meter.communicate(timeout=10)
    lines = [l for l in shown.splitlines() if "Claude Code:" in l]
    return lines[-1] if lines else ""


# ---- Codex -------------------------------------------------------------------------------


def codex(args, work):
    codex_bin = str(Path(args.clients) / "node_modules/.bin/codex")
    home = work / "home-codex"
    project = work / "project-codex"
    for folder in (home, project):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    # CODEX_HOME moves Codex's folder out of the home folder, as a user may: Kelvara, told
    # the same variable, reads it there (Claude Code's run keeps the usual folders).
    codex_home = work / "codex-home"
    shutil.rmtree(codex_home, ignore_errors=True)
    codex_home.mkdir()
    mock = Mock("responses", work)
    # A provider of our own on the mock, and nothing that would look anything up elsewhere.
    (codex_home / "config.toml").write_text("""\
model = "gpt-kelvara-test"
model_provider = "kelvara-mock"
approval_policy = "never"
sandbox_mode = "danger-full-access"
check_for_update_on_startup = false

[model_providers.kelvara-mock]
name = "Kelvara mock"
base_url = "http://127.0.0.1:%d/v1"
wire_api = "responses"
env_key = "KELVARA_MOCK_KEY"
request_max_retries = 0
stream_max_retries = 0

[analytics]
enabled = false

[feedback]
enabled = false

[otel]
exporter = "none"
log_user_prompt = false

[features]
plugins = false
""" % mock.port)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "CODEX_HOME": str(codex_home),
        "TMPDIR": str(work / "tmp-codex"),
        "KELVARA_MOCK_KEY": "kelvara-test-not-a-key",
        "RUST_LOG": "error",
        "GIT_CEILING_DIRECTORIES": str(work),
    }
    os.makedirs(env["TMPDIR"], exist_ok=True)
    # --strict-config: a key this version does not know (say, a renamed switch for analytics)
    # fails the run instead of being ignored.
    base = [codex_bin, "exec", "--strict-config", "--skip-git-repo-check", "--json"]
    checks = Checks()
    started = time.time()
    files = {}  # request number -> rollout file that holds it

    def rollouts():
        return sorted(str(p) for p in (codex_home / "sessions").rglob("rollout-*.jsonl"))

    def step(what, argv):
        before_served = len(mock.served()["served"])
        before_files = set(rollouts())
        run_client(what, argv, env, project)
        served = mock.served()["served"]
        new_files = [f for f in rollouts() if f not in before_files]
        print("  served %s" % ", ".join("%s %d" % (e["kind"], e["usage"]["total_tokens"])
                                        for e in served[before_served:]))
        return served, served[before_served:], new_files

    def session_of(output):
        for line in output.splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("type") == "thread.started":
                return event.get("thread_id")
        return None

    def verify(served, current_file):
        now = time.time()
        got = report(args.kelvara_cli, home, "cx", now, {"CODEX_HOME": str(codex_home)})
        lifetime = sum(e["usage"]["total_tokens"] for e in served)
        mine = [e for e in served if files[e["n"]] == current_file]
        checks.equal("lifetimeTokens", got.get("lifetimeTokens"), lifetime)
        checks.equal("weekTokens", got.get("weekTokens"), lifetime)
        if same_day(started, now):
            checks.equal("todayTokens", got.get("todayTokens"), lifetime)
            checks.equal("todayOutput", got.get("todayOutput"),
                         sum(e["usage"]["output_tokens"] for e in served))
        checks.equal("sessionTokens", got.get("sessionTokens"),
                     sum(e["usage"]["total_tokens"] for e in mine))
        checks.equal("sessionOutput", got.get("sessionOutput"),
                     sum(e["usage"]["output_tokens"] for e in mine))
        checks.equal("sessionCacheRead", got.get("sessionCacheRead"),
                     sum(e["usage"]["input_tokens_details"]["cached_tokens"] for e in mine))
        checks.equal("lifetimeSessions", got.get("lifetimeSessions"), len(set(files.values())))
        if same_day(started, now):
            checks.equal("todaySessions", got.get("todaySessions"), len(set(files.values())))
        limits = [e["limits"] for e in served if e["limits"]][-1]
        primary, secondary = limits.get("primary"), limits.get("secondary")
        if primary and primary["window_minutes"] > 24 * 60 and not secondary:
            primary, secondary = None, primary  # a weekly-only plan
        if primary:
            checks.equal("windowUsedPercent", got.get("windowUsedPercent"),
                         rounded(primary["used_percent"]))
            checks.equal("windowResetsIn", got.get("windowResetsIn"),
                         int(primary["resets_at"] - now))
            start = primary["resets_at"] - primary["window_minutes"] * 60
            checks.equal("windowTokens", got.get("windowTokens"), lifetime if start < now else 0)
        else:
            checks.equal("windowUsedPercent", got.get("windowUsedPercent"), None)
        if secondary:
            checks.equal("weekUsedPercent", got.get("weekUsedPercent"),
                         rounded(secondary["used_percent"]))
            checks.equal("weekResetsIn", got.get("weekResetsIn"),
                         int(secondary["resets_at"] - now))
        else:
            checks.equal("weekUsedPercent", got.get("weekUsedPercent"), None)
        # Codex's input count holds the cached part; its output, the reasoning.
        check_by_model(checks, args.kelvara_cli, home, "cx", served, lambda u: {
            "input": u["input_tokens"] - u["input_tokens_details"]["cached_tokens"],
            "cacheWrite5m": 0, "cacheWrite1h": 0,
            "cacheRead": u["input_tokens_details"]["cached_tokens"],
            "output": u["output_tokens"]}, {"CODEX_HOME": str(codex_home)})

    def assign(new, file):
        for entry in new:
            files[entry["n"]] = file

    try:
        served, new, made = step("a tool call", base + ["List the folder. [tool]"])
        checks.true("a new rollout", len(made) == 1, str(made))
        checks.true("the tool call was answered",
                    [e["kind"] for e in new] == ["tool", "after-tool"],
                    str([e["kind"] for e in new]))
        first = made[0] if made else None
        assign(new, first)
        verify(served, first)
        session = first and Path(first).stem[-36:]

        served, new, made = step("exec resume --last",
                                 base + ["resume", "--last", "Go on. [plain]"])
        checks.true("resume appends to the same rollout", not made, str(made))
        assign(new, first)
        verify(served, first)

        served, new, made = step("exec fork", base + ["fork", session, "Try another way. [plain]"])
        checks.true("the fork has a rollout of its own", len(made) == 1, str(made))
        fork = made[0] if made else None
        assign(new, fork)
        verify(served, fork)

        # A model the price table knows, beside the suite's own that it does not.
        served, new, made = step("a reply without limit headers, of a priced model",
                                 base + ["-m", "gpt-5", "Something small. [no-limits]"])
        assign(new, made[0] if made else None)
        verify(served, made[0] if made else None)

        served, new, made = step("a weekly-only plan", base + ["Last one. [weekly-only]"])
        assign(new, made[0] if made else None)
        verify(served, made[0] if made else None)
        unanswered = mock.served()["unanswered"]
        checks.true("no request the mock did not expect", not unanswered, json.dumps(unanswered))
    finally:
        mock.stop()
    return checks

# ---- pi, GitHub Copilot CLI, Qwen Code ------------------------------------------------------
#
# Each records one line per API call with that call's own figures. A step runs the client once
# against the mock, which speaks all four APIs; the replies it served go to the session file
# the step wrote last. The report must add up exactly what was served, reply by reply.


class MoreTool:
    """What the steps of one of these clients need to know about it."""

    # One run of the client at most: Qwen Code and Kilo CLI take several seconds to start, and
    # several times that on a loaded machine.
    seconds = 90

    def __init__(self, name, raw, group, command):
        self.name, self.raw, self.group, self.command = name, raw, group, command

    def sessions(self, home):
        """{session: when it was last written}: for these tools, a file each."""
        return {f: f.stat().st_mtime_ns for f in self.session_files(home)}

    def counted(self, entry):
        """(total, output, cache reads) the tool records of a served reply."""
        t = entry["tokens"]
        return t["total"], t["output"], t["cacheRead"]


class PiTool(MoreTool):
    def setup(self, home, project, port):
        agent = home / "pi-agent"  # moved by PI_CODING_AGENT_DIR, which the report honours
        agent.mkdir(parents=True)
        chat = {"supportsDeveloperRole": False, "supportsReasoningEffort": False}
        (agent / "models.json").write_text(json.dumps({"providers": {
            "mock-chat": {"baseUrl": "http://127.0.0.1:%d/v1" % port,
                          "api": "openai-completions", "apiKey": "kelvara-test-not-a-key",
                          "compat": chat, "models": [{"id": "chat-kelvara-test"}]},
            "mock-responses": {"baseUrl": "http://127.0.0.1:%d/v1" % port,
                               "api": "openai-responses", "apiKey": "kelvara-test-not-a-key",
                               "models": [{"id": "responses-kelvara-test"}]},
            "mock-anthropic": {"baseUrl": "http://127.0.0.1:%d" % port,
                               "api": "anthropic-messages", "apiKey": "kelvara-test-not-a-key",
                               "models": [{"id": "claude-kelvara-test"}]},
            "mock-gemini": {"baseUrl": "http://127.0.0.1:%d/v1beta" % port,
                            "api": "google-generative-ai", "apiKey": "kelvara-test-not-a-key",
                            "models": [{"id": "gemini-kelvara-test"}]},
        }}))
        return {"PI_CODING_AGENT_DIR": str(agent), "PI_OFFLINE": "1",
                "PI_SKIP_VERSION_CHECK": "1", "PI_TELEMETRY": "0"}

    def session_files(self, home):
        return (home / "pi-agent/sessions").glob("*/*.jsonl")

    def steps(self):
        model = lambda m: ["--model", m]
        return [
            ("a tool call over Chat Completions", model("mock-chat/chat-kelvara-test"),
             "List the folder. [tool]", "new"),
            ("--continue over the Responses API", ["-c"] + model(
                "mock-responses/responses-kelvara-test"), "Go on. [plain]", "same"),
            ("--continue with a tool call over the Messages API", ["-c"] + model(
                "mock-anthropic/claude-kelvara-test"), "Once more. [tool]", "same"),
            ("--fork, which copies the parent's lines", ["--fork", "{session_file}"] + model(
                "mock-chat/chat-kelvara-test"), "A side road. [plain]", "new"),
            ("a new session over Gemini", model("mock-gemini/gemini-kelvara-test"),
             "Start again. [tool]", "new"),
        ]

    def argv(self, clients, extra, prompt):
        return [str(Path(clients) / "node_modules/.bin/pi"), "-p", *extra, prompt]


class CopilotTool(MoreTool):
    def setup(self, home, project, port):
        self.port = port
        return {"COPILOT_OFFLINE": "true", "COPILOT_AUTO_UPDATE": "false",
                "COPILOT_PROVIDER_API_KEY": "kelvara-test-not-a-key",
                "COPILOT_MODEL": "gpt-kelvara-test"}

    def session_files(self, home):
        return (home / ".copilot/session-state").glob("*/events.jsonl")

    def steps(self):
        v1 = {"COPILOT_PROVIDER_BASE_URL": "http://127.0.0.1:{port}/v1"}
        responses = dict(v1, COPILOT_PROVIDER_WIRE_API="responses")
        anthropic = {"COPILOT_PROVIDER_BASE_URL": "http://127.0.0.1:{port}",
                     "COPILOT_PROVIDER_TYPE": "anthropic"}
        return [
            ("a tool call over Chat Completions", v1, "List the folder. [tool]", "new"),
            ("--continue over the Responses API", dict(responses, argv=["--continue"]),
             "Go on. [plain]", "same"),
            ("a tool call over the Messages API", anthropic, "Once more. [tool]", "new"),
            ("--resume of the first session", dict(v1, argv=["--resume", "{first_session}"]),
             "Back to the first. [plain]", "first"),
        ]

    def argv(self, clients, extra, prompt):
        return [str(Path(clients) / "node_modules/.bin/copilot"), "--allow-all-tools",
                "--disable-client-telemetry", "--no-auto-update", *extra, "-p", prompt]


class QwenCodeTool(MoreTool):
    def setup(self, home, project, port):
        return {"OPENAI_BASE_URL": "http://127.0.0.1:%d/v1" % port,
                "OPENAI_API_KEY": "kelvara-test-not-a-key",
                "ANTHROPIC_BASE_URL": "http://127.0.0.1:%d" % port,
                "ANTHROPIC_API_KEY": "kelvara-test-not-a-key",
                "GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:%d" % port,
                "GEMINI_API_KEY": "kelvara-test-not-a-key"}

    def session_files(self, home):
        return (home / ".qwen/projects").glob("*/chats/*.jsonl")

    def counted(self, entry):
        # Qwen Code does not record the cache writes of the Messages API.
        t = entry["tokens"]
        return t["total"] - t["cacheWrite"], t["output"], t["cacheRead"]

    def steps(self):
        auth = lambda kind, model: ["--auth-type", kind, "--model", model]
        return [
            ("a tool call over Chat Completions", auth("openai", "chat-kelvara-test"),
             "List the folder. [tool]", "new"),
            ("--continue", ["--continue"] + auth("openai", "chat-kelvara-test"),
             "Go on. [plain]", "same"),
            ("a tool call over the Messages API", auth("anthropic", "claude-kelvara-test"),
             "Once more. [tool]", "new"),
            ("a new session over Gemini", auth("gemini", "gemini-kelvara-test"),
             "Start again. [plain]", "new"),
        ]

    def argv(self, clients, extra, prompt):
        return [str(Path(clients) / "node_modules/.bin/qwen"), "--approval-mode", "yolo",
                *extra, "-p", prompt]


class GeminiCliTool(MoreTool):
    def setup(self, home, project, port):
        (home / ".gemini").mkdir(parents=True)
        (home / ".gemini/settings.json").write_text(json.dumps({
            "security": {"auth": {"selectedType": "gemini-api-key"}},
            "privacy": {"usageStatisticsEnabled": False}, "telemetry": {"enabled": False},
            "general": {"disableAutoUpdate": True}}))
        return {"GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:%d" % port,
                "GEMINI_API_KEY": "kelvara-test-not-a-key", "GEMINI_CLI_TRUST_WORKSPACE": "true"}

    def session_files(self, home):
        return (home / ".gemini/tmp").glob("*/chats/session-*.jsonl")

    def steps(self):
        model = ["-m", "gemini-kelvara-test"]
        return [
            ("a tool call: one reply written three times", model, "List the folder. [tool]",
             "new"),
            ("--resume latest", model + ["--resume", "latest"], "Go on. [plain]", "same"),
            ("a new session", model, "Start again. [plain]", "new"),
        ]

    def argv(self, clients, extra, prompt):
        return [str(Path(clients) / "node_modules/.bin/gemini"), "--yolo", *extra, "-p", prompt]


class OpenCodeTool(MoreTool):
    """OpenCode, and Kilo CLI, which keeps the same database under another name."""

    def __init__(self, name, raw, group, command, folder, steps=4):
        super().__init__(name, raw, group, command)
        self.folder = folder  # below ~/.config and ~/.local/share
        # Kilo CLI keeps OpenCode's database: OpenCode's case goes through every API, Kilo
        # CLI's (its client slow to start) only the first two.
        self.step_count = steps

    def setup(self, home, project, port):
        config = home / ".config" / self.folder
        config.mkdir(parents=True)
        key = "kelvara-test-not-a-key"
        providers = {
            "mockchat": {"npm": "@ai-sdk/openai-compatible", "name": "Mock chat",
                         "options": {"baseURL": "http://127.0.0.1:%d/v1" % port, "apiKey": key},
                         "models": {"chat-kelvara-test": {"name": "chat"}}},
            "mockresponses": {"npm": "@ai-sdk/openai", "name": "Mock responses",
                              "options": {"baseURL": "http://127.0.0.1:%d/v1" % port,
                                          "apiKey": key},
                              "models": {"responses-kelvara-test": {"name": "responses"}}},
            "mockanthropic": {"npm": "@ai-sdk/anthropic", "name": "Mock anthropic",
                              "options": {"baseURL": "http://127.0.0.1:%d/v1" % port,
                                          "apiKey": key},
                              "models": {"claude-kelvara-test": {"name": "claude"}}},
            "mockgemini": {"npm": "@ai-sdk/google", "name": "Mock gemini",
                           "options": {"baseURL": "http://127.0.0.1:%d/v1beta" % port,
                                       "apiKey": key},
                           "models": {"gemini-kelvara-test": {"name": "gemini"}}},
        }
        text = json.dumps({"autoupdate": False, "share": "disabled", "provider": providers})
        for name in ("opencode.json", "%s.json" % self.folder):
            (config / name).write_text(text)
        # The database below XDG_DATA_HOME, which the report honours.
        return {"XDG_DATA_HOME": str(home / "data")}

    def sessions(self, home):
        # One database for all: its sessions, by their newest message.
        database = home / "data" / self.folder / ("%s.db" % self.folder)
        if not database.exists():
            return {}
        import sqlite3
        with sqlite3.connect("file:%s?mode=ro" % database, uri=True) as db:
            return dict(db.execute("SELECT session_id, max(time_updated) FROM message "
                                   "GROUP BY session_id"))

    def counted(self, entry):
        # A session's title request (it offers no tools) is recorded nowhere.
        if entry["offered"] == 0:
            return 0, 0, 0
        return super().counted(entry)

    def steps(self):
        return [
            ("a tool call over Chat Completions", ["--model", "mockchat/chat-kelvara-test"],
             "List the folder. [tool]", "new"),
            ("--continue over the Messages API", ["--continue", "--model",
                                                   "mockanthropic/claude-kelvara-test"],
             "Go on. [plain]", "same"),
            ("a tool call over the Responses API", ["--model",
                                                    "mockresponses/responses-kelvara-test"],
             "Once more. [tool]", "new"),
            ("a new session over Gemini", ["--model", "mockgemini/gemini-kelvara-test"],
             "Start again. [plain]", "new"),
        ][:self.step_count]

    def argv(self, clients, extra, prompt):
        return [str(Path(clients) / "node_modules/.bin" / self.command), "run", *extra, prompt]


MORE_TOOLS = {
    "pi": PiTool("pi", "pi", "pi", "pi"),
    "copilot": CopilotTool("GitHub Copilot CLI", "copilot", "copilot", "copilot"),
    "qwen-code": QwenCodeTool("Qwen Code", "qwen", "qwen-code", "qwen"),
    "gemini-cli": GeminiCliTool("Gemini CLI", "gemini", "gemini-cli", "gemini"),
    "opencode": OpenCodeTool("OpenCode", "opencode", "opencode", "opencode", "opencode"),
    "kilo-cli": OpenCodeTool("Kilo CLI", "kilo", "kilo-cli", "kilo", "kilo", steps=2),
}


def short_form(n):
    """TokenFormat::shortForm, up to a billion."""
    if n <= 999:
        return str(n)
    if n <= 9999:
        return "%.1fK" % (n / 1000)
    if n <= 999999:
        return "%dK" % ((n + 500) // 1000)
    if n <= 99999999:
        return "%.1fM" % (n / 1000000)
    return "%dM" % ((n + 500000) // 1000000)


def meter_line_of(args, home, name, raw, variables):
    """The line kelvara-meter-sim shows for the tool after one `kelvara-cli watch` cycle."""
    meter = subprocess.Popen([args.meter_sim, "--version", "2", "--build", "3"],
                             stdout=subprocess.PIPE, text=True)
    try:
        device = meter.stdout.readline().strip()
        subprocess.run([args.kelvara_cli, "watch", "--once", "--home", str(home), "--device",
                        device, "--pinned", raw], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, XDG_STATE_HOME=str(home / ".local" / "state"),
                                **variables))
    finally:
        meter.terminate()
        shown, _ = meter.communicate(timeout=10)
    lines = [l for l in shown.splitlines() if "%s:" % name in l]
    return lines[-1] if lines else ""


def tool_variables(moved):
    """Of the client's environment, the variables that move its logs, as Kelvara is told."""
    return {k: v for k, v in moved.items() if k in
            ("PI_CODING_AGENT_DIR", "COPILOT_HOME", "QWEN_HOME", "XDG_DATA_HOME")}


def project_folder(work, name):
    """The folder a client works in: in the work folder, unless that path is long. Some
    clients name a folder of their own after the whole path of the project (pi, Qwen Code),
    and a file name holds at most 255 bytes: a clone in a deep folder would make it too
    long. Then the project goes in a short private folder, removed when the suite ends."""
    folder = work / name
    if len(str(folder)) <= 100:
        return folder
    base = short_private_folder("kelvara-project-")
    atexit.register(shutil.rmtree, base, True)
    return Path(base) / name


def more_tool(args, work, tool):
    home = work / ("home-%s" % tool.group)
    project = project_folder(work, "project-%s" % tool.group)
    for folder in (home, project):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    # Alive as long as the case may run (its ctest bound), not the usual 100 s.
    mock = Mock("any", work, ["--max-seconds", "290"])
    moved = tool.setup(home, project, mock.port)
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home),
        "TMPDIR": str(work / "tmp"),
        "NO_COLOR": "1",
        "GIT_CEILING_DIRECTORIES": "%s:%s" % (work, project.parent),
        **moved,
    }
    os.makedirs(env["TMPDIR"], exist_ok=True)
    checks = Checks()
    started = time.time()
    owner = {}  # request number -> the session file that holds its reply
    first_file = None

    def verify(served, current):
        now = time.time()
        got = report(args.kelvara_cli, home, tool.raw, now, tool_variables(moved))
        counted = {e["n"]: tool.counted(e) for e in served}
        checks.equal("lifetimeTokens", got.get("lifetimeTokens"),
                     sum(c[0] for c in counted.values()))
        checks.equal("weekTokens", got.get("weekTokens"), sum(c[0] for c in counted.values()))
        if same_day(started, now):
            checks.equal("todayTokens", got.get("todayTokens"),
                         sum(c[0] for c in counted.values()))
            checks.equal("todayOutput", got.get("todayOutput"),
                         sum(c[1] for c in counted.values()))
            checks.equal("todaySessions", got.get("todaySessions"), len(set(owner.values())))
        mine = [counted[n] for n, f in owner.items() if f == current]
        checks.equal("sessionTokens", got.get("sessionTokens"), sum(c[0] for c in mine))
        checks.equal("sessionOutput", got.get("sessionOutput"), sum(c[1] for c in mine))
        checks.equal("sessionCacheRead", got.get("sessionCacheRead"), sum(c[2] for c in mine))
        checks.equal("lifetimeSessions", got.get("lifetimeSessions"), len(set(owner.values())))
        # None of these tools records its limits: no window is reported, none invented.
        checks.equal("windowUsedPercent", got.get("windowUsedPercent"), None)
        checks.equal("weekUsedPercent", got.get("weekUsedPercent"), None)

    try:
        for what, extra, prompt, expect in tool.steps():
            step_env = dict(env)
            argv_extra = extra
            if isinstance(extra, dict):
                argv_extra = extra.get("argv", [])
                step_env.update({k: v.format(port=mock.port) for k, v in extra.items()
                                 if k != "argv"})
            fill = {"session_file": str(first_file or ""),
                    "first_session": Path(str(first_file)).parent.name if first_file else ""}
            argv_extra = [a.format(**fill) for a in argv_extra]
            before_sessions = set(tool.sessions(home))
            before = len(mock.served()["served"])
            run_client(what, tool.argv(args.clients, argv_extra, prompt), step_env, project,
                       tool.seconds)
            served = mock.served()["served"]
            sessions = tool.sessions(home)
            new_sessions = [f for f in sessions if f not in before_sessions]
            current = max(sessions, key=sessions.get) if sessions else None
            if expect == "new":
                checks.true("a new session", len(new_sessions) == 1, str(new_sessions))
            else:
                checks.true("no new session", not new_sessions, str(new_sessions))
                if expect == "first":
                    checks.equal("the first session is the one written", str(current),
                                 str(first_file))
            if first_file is None:
                first_file = current
            for entry in served[before:]:
                owner[entry["n"]] = current
            print("  served %s" % ", ".join("%s %s %d" % (e["api"], e["kind"],
                                                          tool.counted(e)[0])
                                            for e in served[before:]))
            checks.true("the mock served this step", len(served) > before)
            verify(served, current)
        unanswered = mock.served()["unanswered"]
        checks.true("no request the mock did not expect", not unanswered, json.dumps(unanswered))
    finally:
        mock.stop()
    if args.meter_sim:
        # The meter, first in line, shows the tool by its name with every served token, and
        # no window (the tool records no limits).
        lifetime = sum(tool.counted(e)[0] for e in mock.served()["served"])
        line = meter_line_of(args, home, tool.name, tool.raw, tool_variables(moved))
        checks.true("the meter shows the tool's lifetime tokens and no window",
                    "lifetime %s " % short_form(lifetime) in line and "window 0 " in line,
                    "(%s)" % line)
    return checks



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client", choices=["install", "claude-code", "claude-code-limits", "codex",
                                           "claude-code-compaction", "claude-code-forks",
                                           "claude-code-rewrite", *MORE_TOOLS],
                        help="install: only install (or find) the clients")
    parser.add_argument("--kelvara-cli")
    parser.add_argument("--meter-sim", help="kelvara-meter-sim, for the meter's view of the "
                        "status line's limits")
    parser.add_argument("--clients", help="the folder install-clients prints; found or "
                        "installed when not given")
    parser.add_argument("--pin", choices=sorted(PINS), default="newest",
                        help="the client versions to install or find (default: newest)")
    parser.add_argument("--work", help="a folder for homes and records")
    args = parser.parse_args()

    if os.environ.get(ISOLATED) != "1":
        unshare = namespace_flags()
        if unshare is None:
            return SKIPPED
        # The install, or finding the cached one, is the only step outside the namespace.
        # With the newest pair, the tools that record no limits (each at its one pin).
        groups = ["claude-codex"]
        if args.pin == "newest":
            groups += [t.group for t in MORE_TOOLS.values()]
        if args.client != "install":
            groups = [MORE_TOOLS[args.client].group if args.client in MORE_TOOLS
                      else "claude-codex"]
        if not args.clients:
            for group in groups:
                # A pair of Claude Code and Codex by its pin; one of the others by its name.
                pinned = PINS[args.pin] if group == "claude-codex" else [group]
                result = subprocess.run([str(HERE / "install-clients"), *pinned],
                                        stdout=subprocess.PIPE, text=True)
                if result.returncode != 0:
                    print("the %s clients could not be installed" % group)
                    return 1
                args.clients = result.stdout.strip().splitlines()[-1]
                if args.client == "install":
                    print("%s clients in %s" % (group, args.clients))
        if args.client == "install":
            return 0
        if not args.kelvara_cli or not args.work:
            parser.error("--kelvara-cli and --work are required")
        argv = [sys.argv[0], args.client, "--kelvara-cli", args.kelvara_cli,
                "--clients", args.clients, "--work", args.work, "--pin", args.pin]
        if args.meter_sim:
            argv += ["--meter-sim", args.meter_sim]
        env = dict(os.environ, **{ISOLATED: "1"})
        return subprocess.run([*unshare, sys.executable, *argv], env=env).returncode

    bring_loopback_up()
    if network_devices() != ["lo"]:
        print("refusing to run: network devices %s besides loopback" % network_devices())
        return 1
    work = Path(args.work).resolve() / ("%s-%s" % (args.client, args.pin))
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    started = time.monotonic()
    cases = {"claude-code": claude_code, "claude-code-limits": claude_code_limits,
             "codex": codex, "claude-code-compaction": claude_code_compaction,
             "claude-code-forks": claude_code_forks, "claude-code-rewrite": claude_code_rewrite}
    if args.client in MORE_TOOLS:
        checks = more_tool(args, work, MORE_TOOLS[args.client])
    else:
        checks = cases[args.client](args, work)
    if getattr(checks, "skipped", False):
        return SKIPPED
    print("%s: %d failed checks, %.1f s" % (args.client, len(checks.failures),
                                            time.monotonic() - started))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
