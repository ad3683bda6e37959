#!/usr/bin/env python3
"""Reads the outputs of the load tools and turns the benchmark's raw results into the table.

Subcommands (used by bench/run.sh):
  wrk FILE...                    -> "requests_per_s p99_ms note" summed over parallel wrk runs
  errors FILE...                 -> total socket errors and non-2xx answers of wrk runs
  curl KIND BYTES COUNT < lines  -> "median_MB_per_s note" of curl -w lines
  capacity FILE                  -> the header line of the TLS library's capacity figures
  table RESULTS GATE META MD [CAPACITY] -> prints the table of medians, writes it as markdown to MD
"""
import re
import statistics
import sys

# perreq: this proxy with "per_request": true; perreq4: the same with its route over 4 backends
# (keep-alive 64 only); events: on its event engine ("workers"); evperreq: the event engine with
# "per_request": true; perreqlog and evperreqlog: perreq and evperreq with an access log on a real file
# (keep-alive 64 only).
PEERS = ["direct", "quorvel", "events", "perreq", "perreq4", "evperreq", "perreqlog", "evperreqlog", "nginx",
         "haproxy"]
# Another build's peers (BASELINE_BUILD), in the table only when the run had them.
BASELINE_PEERS = ["basequorvel", "baseperreq", "baseevents", "baseevperreq"]
BASELINE_RATIOS = [("quorvel", "basequorvel"), ("perreq", "baseperreq"), ("events", "baseevents"),
                   ("evperreq", "baseevperreq")]

# scenario, label, unit, gate channel, lower is better
SCENARIOS = [
    ("ka1", "keep-alive, 1 connection", "req/s", "plain", False),
    ("ka1_p99", "keep-alive, 1 connection, p99", "ms", "plain", True),
    ("ka1_accepts", "keep-alive, 1 connection, backend connections accepted", "count", "plain", True),
    ("ka64", "keep-alive, 64 connections", "req/s", "plain", False),
    ("ka64_p99", "keep-alive, 64 connections, p99", "ms", "plain", True),
    ("ka64_accepts", "keep-alive, 64 connections, backend connections accepted", "count", "plain", True),
    ("close", "new connection per request", "req/s", "plain", False),
    ("close_p99", "new connection per request, p99", "ms", "plain", True),
    ("close_accepts", "new connection per request, backend connections accepted", "count", "plain", True),
    ("download", "download 64 MiB", "MB/s", "plain", False),
    ("upload", "upload 64 MiB", "MB/s", "upload", False),
    ("tls_hs_rsa", "TLS handshakes, RSA-2048", "conn/s", "rsa", False),
    ("tls_hs_ec", "TLS handshakes, ECDSA P-256", "conn/s", "ec", False),
    ("tls_hs_resumed12", "TLS resumed handshakes, TLS 1.2", "conn/s", "res", False),
    ("tls_hs_resumed13", "TLS resumed handshakes, TLS 1.3", "conn/s", "res", False),
    ("tls_hs_rsa_cpu", "TLS handshakes, RSA-2048, CPU per connection", "ms", "rsa", True),
    ("tls_hs_ec_cpu", "TLS handshakes, ECDSA P-256, CPU per connection", "ms", "ec", True),
    ("tls_hs_resumed12_cpu", "TLS resumed handshakes, TLS 1.2, CPU per connection", "ms", "res", True),
    ("tls_hs_resumed13_cpu", "TLS resumed handshakes, TLS 1.3, CPU per connection", "ms", "res", True),
    ("tls_ka", "TLS keep-alive, 64 connections", "req/s", "ec", False),
    ("tls_ka_p99", "TLS keep-alive, 64 connections, p99", "ms", "ec", True),
    ("tls_download", "TLS download 64 MiB", "MB/s", "ec", False),
    ("scale", "1000 connections", "req/s", "plain", False),
    ("scale_errors", "1000 connections, errors", "count", "plain", True),
    ("scale_accepts", "1000 connections, backend connections accepted", "count", "plain", True),
    ("scale_kib", "1000 connections, memory", "KiB/conn", "plain", True),
    ("busy", "1000 busy per-request connections, before the rounds", "req/s", "plain", False),
    ("busy_errors", "1000 busy per-request connections, errors", "count", "plain", True),
    ("busy_accepts", "1000 busy per-request connections, backend connections accepted", "count", "plain", True),
    ("busy_kib", "1000 busy per-request connections, memory", "KiB/conn", "plain", True),
    ("idle_held", "idle connections, held", "count", "plain", False),
    ("idle_kib", "idle connections, memory", "KiB/conn", "plain", True),
    ("idle_threads", "idle connections, threads", "count", "plain", True),
    ("idle_ka64", "idle connections, keep-alive 64 beside them", "req/s", "plain", False),
    ("idle_tls_held", "idle TLS connections, held", "count", "ec", False),
    ("idle_tls_kib", "idle TLS connections, memory", "KiB/conn", "ec", True),
    ("idle_tls_threads", "idle TLS connections, threads", "count", "ec", True),
]

# perreq ÷ quorvel is the cost of parsing every request against the raw relay.
# perreq4 ÷ perreq is the cost of choosing a backend among several.
# evperreq ÷ perreq is what the event engine gains in the per-request mode.
RATIOS = [("quorvel", "direct"), ("quorvel", "nginx"), ("events", "nginx"), ("events", "quorvel"),
          ("perreq", "nginx"), ("perreq", "quorvel"), ("perreq4", "perreq"),
          ("evperreq", "nginx"), ("evperreq", "perreq"), ("perreqlog", "perreq"), ("evperreqlog", "evperreq"),
          ("nginx", "direct"), ("haproxy", "nginx")]

# The library's full handshakes on as many threads of one process as the proxy has workers
# (THREADED_CAPACITY_OF below), as a goal's reference.
THREADED = "capacity in one process"

# The goals this proxy is measured against: scenario, what is compared, bound, ">=" or "<=".
# "nginx" and "direct" compare with that peer's median in the same run; "capacity" with the TLS
# library's own figure for that case, measured in the same run (CAPACITY_OF); None: absolute.
TARGETS = [
    ("ka64", "nginx", 1.0, ">="),
    ("ka1", "nginx", 1.2, ">="),
    ("ka1_p99", "nginx", 1.0, "<="),
    ("close", "nginx", 0.5, ">="),
    ("download", "nginx", 2.0, ">="),
    ("download", "direct", 0.6, ">="),
    ("upload", "nginx", 2.0, ">="),
    ("upload", "direct", 0.6, ">="),
    ("tls_hs_ec", "nginx", 0.8, ">="),
    ("tls_hs_rsa", "nginx", 0.5, ">="),
    ("tls_hs_resumed12", "nginx", 1.0, ">="),
    ("tls_ka", "nginx", 1.0, ">="),
    ("tls_download", "nginx", 1.0, ">="),
    ("tls_hs_ec", "capacity", 0.9, ">="),
    ("tls_hs_rsa", "capacity", 0.9, ">="),
    ("tls_download", "capacity", 0.9, ">="),
    ("tls_hs_ec_cpu", "capacity", 1.11, "<="),
    ("tls_hs_rsa_cpu", "capacity", 1.11, "<="),
    ("scale_errors", None, 0, "<="),
    ("scale_kib", None, 16, "<="),
]

# The goals of the per-request mode, in the same form.
PERREQ_TARGETS = [
    ("ka64", "nginx", 1.0, ">="),
    ("ka64_p99", "nginx", 1.0, "<="),
    ("ka1", "nginx", 1.2, ">="),
    ("close", "nginx", 1.0, ">="),
    ("scale_errors", None, 0, "<="),
]

# Four backends cost at most 5 % against one.
PERREQ4_TARGETS = [
    ("ka64", "perreq", 0.95, ">="),
]

# The access log costs at most 5 % at keep-alive 64, on either engine.
PERREQLOG_TARGETS = [
    ("ka64", "perreq", 0.95, ">="),
]
EVPERREQLOG_TARGETS = [
    ("ka64", "evperreq", 0.95, ">="),
]

# The goals of the event engine in the default mode.
# The event engine in the per-request mode, with backend reuse.
EVPERREQ_TARGETS = [
    ("ka64", "nginx", 1.2, ">="),
    ("ka64_p99", "nginx", 1.0, "<="),
    ("ka1", "nginx", 1.2, ">="),
    ("scale", "nginx", 1.2, ">="),
    ("tls_ka", "nginx", 1.2, ">="),
    ("close", "nginx", 1.2, ">="),
    ("close", "direct", 0.95, ">="),
    ("tls_hs_ec", "capacity", 0.9, ">="),
    ("tls_hs_rsa", "capacity", 0.9, ">="),
    ("tls_hs_ec_cpu", "capacity", 1.11, "<="),
    ("tls_hs_rsa_cpu", "capacity", 1.11, "<="),
    ("tls_hs_ec", THREADED, 0.9, ">="),
    ("tls_hs_rsa", THREADED, 0.9, ">="),
    ("download", "nginx", 1.0, ">="),
    ("upload", "nginx", 1.0, ">="),
    ("scale_errors", None, 0, "<="),
    ("busy_kib", None, 16, "<="),
]

EVENTS_TARGETS = [
    ("ka1", "nginx", 1.2, ">="),
    ("ka64", "nginx", 1.2, ">="),
    ("ka64_p99", "nginx", 1.0, "<="),
    ("close", "nginx", 1.1, ">="),
    ("close_p99", "nginx", 2.0, "<="),
    ("scale", "nginx", 1.2, ">="),
    ("scale_errors", None, 0, "<="),
    ("download", "nginx", 2.0, ">="),
    ("upload", "nginx", 2.0, ">="),
    ("tls_ka", "nginx", 1.2, ">="),
    ("tls_hs_ec", "capacity", 0.9, ">="),
    ("tls_hs_rsa", "capacity", 0.9, ">="),
    ("tls_hs_ec_cpu", "capacity", 1.11, "<="),
    ("tls_hs_rsa_cpu", "capacity", 1.11, "<="),
    ("tls_hs_ec", THREADED, 0.9, ">="),
    ("tls_hs_rsa", THREADED, 0.9, ">="),
    ("idle_kib", None, 4, "<="),
    ("idle_ka64", "nginx", 1.0, ">="),
]

# What the library does on one core (bench/tls_capacity.c), turned into the scenario's unit: full
# TLS 1.3 handshakes per second on all of the proxy's cores (wrk negotiates TLS 1.3, with the key
# exchange its OpenSSL offers first on this machine, which the capacity program offers too), and
# record writes on one core with the suite OpenSSL clients pick by default (AES-256-GCM), since
# one download is one connection.
CAPACITY_OF = {
    "tls_hs_ec": lambda c: 1000.0 / c["hs13_ec_ms"] * c["cores"],
    "tls_hs_rsa": lambda c: 1000.0 / c["hs13_rsa_ms"] * c["cores"],
    "tls_download": lambda c: c["records_aes256gcm_mbps"],
    # The same goal in CPU time, which a busy machine does not move: the proxy's CPU per
    # connection at most 1 / 0.9 of the library's per handshake.
    "tls_hs_ec_cpu": lambda c: c["hs13_ec_ms"],
    "tls_hs_rsa_cpu": lambda c: c["hs13_rsa_ms"],
}

# The same full handshakes on as many threads of one process as the proxy has workers, sharing
# one server configuration: what the library itself reaches in one process ("capacity in one
# process" in the goals). Below capacity × cores where the library's threads slow each other.
THREADED_CAPACITY_OF = {
    "tls_hs_ec": lambda c: 1000.0 / c["hs13_ec_threads_ms"] * c["threads"],
    "tls_hs_rsa": lambda c: 1000.0 / c["hs13_rsa_threads_ms"] * c["threads"],
    "tls_hs_ec_cpu": lambda c: c["hs13_ec_threads_ms"],
    "tls_hs_rsa_cpu": lambda c: c["hs13_rsa_threads_ms"],
}

UNITS_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_wrk(text):
    """Requests/s, p99 in ms (or None) and a dict of error counts of one wrk output."""
    errors = {}
    rate = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    if rate is None:
        errors["noresult"] = 1
    p99 = None
    match = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\b", text, re.M)
    if match:
        p99 = float(match.group(1)) * UNITS_MS[match.group(2)]
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if sockets:
        for name, count in zip(("connect", "read", "write", "timeout"), sockets.groups()):
            if int(count):
                errors[name] = int(count)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non2xx and int(non2xx.group(1)):
        errors["non2xx"] = int(non2xx.group(1))
    return (float(rate.group(1)) if rate else 0.0), p99, errors


def wrk_runs(paths):
    total, worst, errors = 0.0, None, {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as handle:
            rate, p99, found = parse_wrk(handle.read())
        total += rate
        if p99 is not None:
            worst = p99 if worst is None else max(worst, p99)
        for name, count in found.items():
            errors[name] = errors.get(name, 0) + count
    return total, worst, errors


def note_of(errors):
    return ",".join(f"{k}={v}" for k, v in sorted(errors.items())) or "-"


def cmd_wrk(paths):
    total, worst, errors = wrk_runs(paths)
    print(f"{total:.0f} {'-' if worst is None else f'{worst:.3f}'} {note_of(errors)}")


def cmd_errors(paths):
    _, _, errors = wrk_runs(paths)
    print(sum(v for k, v in errors.items() if k != "noresult"))


def cmd_curl(kind, size, count):
    """Median rate of the transfers that moved the whole file with a 200 answer."""
    speeds, bad = [], 0
    for line in sys.stdin:
        fields = line.split()
        if len(fields) != 5:
            continue
        code, down, up, speed_down, speed_up = fields
        moved = up if kind == "upload" else down
        if code == "200" and int(float(moved)) == size:
            speeds.append(float(speed_up if kind == "upload" else speed_down))
        else:
            bad += 1
    bad += max(0, count - len(speeds) - bad)
    rate = statistics.median(speeds) / 1e6 if speeds else 0.0
    print(f"{rate:.0f} {f'failed_transfers={bad}' if bad else '-'}")


def read_results(path):
    values, notes = {}, {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            _round, scenario, peer, value, note = line.rstrip("\n").split("\t")
            values.setdefault((scenario, peer), []).append(float(value))
            if note != "-":
                notes.setdefault((scenario, peer), []).append(f"round {_round}: {note}")
    return values, notes


def read_gate(path):
    failed = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            peer, channel, status, reason = line.rstrip("\n").split("\t", 3)
            if status != "ok":
                failed[(peer, channel)] = reason
    return failed


def fmt(value, unit):
    if unit == "ms":
        return f"{value:.3f}"
    if unit in ("KiB/conn",):
        return f"{value:.1f}"
    return f"{value:,.0f}"


def build_rows(values, notes, failed):
    peers, ratios = PEERS, RATIOS
    if any(peer in BASELINE_PEERS for _, peer in values):
        peers, ratios = PEERS + BASELINE_PEERS, RATIOS + BASELINE_RATIOS
    header = ["scenario", "unit"] + peers + [f"{a} ÷ {b}" for a, b in ratios]
    rows, footnotes, noted = [], [], set()
    for scenario, label, unit, channel, lower in SCENARIOS:
        medians, cells = {}, []
        for peer in peers:
            if (peer, channel) in failed:
                cells.append("FAILED")
                continue
            series = values.get((scenario, peer))
            if not series:
                cells.append("–")
                continue
            medians[peer] = statistics.median(series)
            mark = ""
            if (scenario, peer) in notes:
                mark = " (!)"
                # The rows of one case (rate, errors, memory) share its notes: listed once.
                text = "; ".join(notes[(scenario, peer)])
                if (peer, text) not in noted:
                    noted.add((peer, text))
                    footnotes.append(f"{label}, {peer}: {text}")
            cells.append(fmt(medians[peer], unit) + mark)
        for a, b in ratios:
            ok = a in medians and b in medians and medians[b] > 0
            cells.append(f"{medians[a] / medians[b]:.2f}" if ok else "–")
        rows.append([label + (" (lower is better)" if lower else ""), unit] + cells)
    return header, rows, footnotes


def read_capacity(path):
    """The capacity program's "name value" lines as a dict (numbers as floats, the key exchange's
    name as text), empty when it did not run."""
    figures = {}
    if path:
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                fields = line.split()
                if len(fields) == 2:
                    try:
                        figures[fields[0]] = float(fields[1])
                    except ValueError:
                        figures[fields[0]] = fields[1]
    return figures


def cmd_capacity(path):
    c = read_capacity(path)
    per_s = lambda ms: f"{ms:.3f} ms ({1000.0 / ms:,.0f}/s)"
    print(f"Mbed TLS on one proxy core (server CPU, client in the same process): TLS 1.3 full handshake"
          f" ECDSA P-256 {per_s(c['hs13_ec_ms'])}, RSA-2048 {per_s(c['hs13_rsa_ms'])};"
          f" TLS 1.2 full ECDSA {per_s(c['hs12_ec_ms'])}; resumed TLS 1.3 with key exchange"
          f" {per_s(c['hs13_ec_resumed_ms'])}, TLS 1.2 by ticket {per_s(c['hs12_ec_resumed_ms'])};"
          f" record writes AES-256-GCM {c['records_aes256gcm_mbps']:.0f}, AES-128-GCM"
          f" {c['records_aes128gcm_mbps']:.0f}, ChaCha20-Poly1305 {c['records_chacha20_mbps']:.0f} MB/s")
    print(f"Mbed TLS capacity × the proxy's {c['cores']:.0f} cores: TLS 1.3 full handshakes ECDSA"
          f" {CAPACITY_OF['tls_hs_ec'](c):,.0f}/s, RSA {CAPACITY_OF['tls_hs_rsa'](c):,.0f}/s"
          f" (key exchange {c.get('group', 'the library default')}, as the load's clients offer it)")
    if "threads" in c:
        print(f"Mbed TLS on {c['threads']:.0f} threads of one process (one server configuration, as the"
              f" proxy's workers): full handshake ECDSA {per_s(c['hs13_ec_threads_ms'])} per thread,"
              f" {THREADED_CAPACITY_OF['tls_hs_ec'](c):,.0f}/s in all; RSA"
              f" {per_s(c['hs13_rsa_threads_ms'])}, {THREADED_CAPACITY_OF['tls_hs_rsa'](c):,.0f}/s")


def reference_median(values, scenario, reference, capacity):
    if reference is None:
        return 1.0
    if reference == "capacity":
        return CAPACITY_OF[scenario](capacity) if capacity else None
    if reference == THREADED:
        return THREADED_CAPACITY_OF[scenario](capacity) if "threads" in capacity else None
    theirs = values.get((scenario, reference))
    return statistics.median(theirs) if theirs else None


def target_rows(values, notes, failed, capacity):
    """One line per goal: what this proxy reached in this run and whether that meets it."""
    labels = {scenario: (label, channel) for scenario, label, _, channel, _ in SCENARIOS}
    rows = []
    goals = ([("quorvel",) + t for t in TARGETS] + [("events",) + t for t in EVENTS_TARGETS] +
             [("perreq",) + t for t in PERREQ_TARGETS] + [("perreq4",) + t for t in PERREQ4_TARGETS] +
             [("evperreq",) + t for t in EVPERREQ_TARGETS] + [("perreqlog",) + t for t in PERREQLOG_TARGETS] +
             [("evperreqlog",) + t for t in EVPERREQLOG_TARGETS])
    for peer, scenario, reference, bound, sense in goals:
        label, channel = labels[scenario]
        if peer != "quorvel":
            label = f"{label} ({peer})"
        goal = f"{sense} {bound}" + (f" × {reference}" if reference else "")
        mine = values.get((scenario, peer))
        theirs = reference_median(values, scenario, reference, capacity)
        if (peer, channel) in failed:
            rows.append([label, goal, "FAILED", "no"])
            continue
        if not mine or not theirs or theirs <= 0:
            rows.append([label, goal, "–", "not measured"])
            continue
        figure = statistics.median(mine) / theirs
        met = figure >= bound if sense == ">=" else figure <= bound
        shown = f"{figure:.2f}"
        if round(figure, 2) == bound and not met:
            shown = f"{figure:.4f}"  # so that a miss never reads as the bound itself
        shown = shown + " ×" if reference else f"{figure:g}"
        if (scenario, peer) in notes:
            shown += " (!)"
        rows.append([label, goal, shown, "yes" if met else "no"])
    return ["scenario", "goal", "this run", "met"], rows


def text_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    lines = []
    for r in [header] + rows:
        lines.append("  ".join(str(c).rjust(w) if i > 1 else str(c).ljust(w)
                               for i, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(lines)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def cmd_table(results, gate, meta, markdown, capacity_path=None):
    values, notes = read_results(results)
    failed = read_gate(gate)
    header, rows, footnotes = build_rows(values, notes, failed)
    with open(meta, encoding="utf-8") as handle:
        facts = [line.rstrip("\n") for line in handle if line.strip()]
    failures = [f"{peer} ({channel}): {reason}" for (peer, channel), reason in sorted(failed.items())]
    goal_header, goal_rows = target_rows(values, notes, failed, read_capacity(capacity_path))
    print(text_table(header, rows))
    print()
    print(text_table(goal_header, goal_rows))
    for line in failures:
        print("FAILED " + line)
    for line in footnotes:
        print("(!) " + line)
    with open(markdown, "w", encoding="utf-8") as out:
        out.write("\n".join(f"- {fact}" for fact in facts) + "\n\n")
        out.write(markdown_table(header, rows) + "\n\n")
        out.write("Goals of this proxy, from the medians above:\n\n")
        out.write(markdown_table(goal_header, goal_rows) + "\n")
        if failures or footnotes:
            out.write("\n")
        for line in failures:
            out.write(f"- FAILED {line}\n")
        for line in footnotes:
            out.write(f"- (!) errors during the timed run: {line}\n")


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "wrk":
        cmd_wrk(args)
    elif command == "errors":
        cmd_errors(args)
    elif command == "curl":
        cmd_curl(args[0], int(args[1]), int(args[2]))
    elif command == "capacity":
        cmd_capacity(args[0])
    elif command == "table":
        cmd_table(*args)
    else:
        sys.exit(f"results.py: unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
