#!/usr/bin/python3
"""Turns the per-round figures of bench/run.sh into the table of medians.

  summary.py RESULTS_FILE

Each line of RESULTS_FILE is "scenario metric proxy round value"; a value of
NA marks a round in which that proxy could not run the scenario.
"""
import collections
import statistics
import sys

ORDER = ["backend", "tarnwell", "tarnwell-base", "nginx", "haproxy", "h2o"]

# scenario -> (title, [(metric, heading, format, ratios)]); ratios names the
# references a ratio column is printed against: "nginx", "backend", "h2o",
# "peers" (the better of haproxy and h2o), "best" (the best of the three
# peers: the highest rate, the least CPU). The metric "windows" stands for one
# column per 10-second window found in the figures (w1, w2, ...).
SCENARIOS = [
    ("small", "small: 100-byte answers, HTTP/1.1 keep-alive to port 80 (wrk -t2 -c64)", [
        ("rps", "req/s", "{:.0f}", ["nginx", "backend"]),
        ("p50_ms", "p50 ms", "{:.3f}", []),
        ("p99_ms", "p99 ms", "{:.3f}", ["nginx"]),
        ("cpu_us", "CPU us/req", "{:.1f}", ["nginx", "best"]),
        ("cpu_user_us", "user us", "{:.1f}", []),
        ("cpu_sys_us", "sys us", "{:.1f}", []),
        ("conns", "upstr conn/req", "{:.3f}", []),
        ("logs", "log lines/req", "{:.3f}", []),
        ("errors", "errors", "{:.0f}", []),
    ]),
    ("h2", "h2: HTTP/2 over TLS to port 443 (h2load -c16 -m10)", [
        ("rps", "req/s", "{:.0f}", ["nginx", "peers"]),
        ("cpu_us", "CPU us/req", "{:.1f}", ["nginx", "best"]),
        ("cpu_user_us", "user us", "{:.1f}", []),
        ("cpu_sys_us", "sys us", "{:.1f}", []),
        ("conns", "upstr conn/req", "{:.3f}", []),
        ("logs", "log lines/req", "{:.3f}", []),
        ("errors", "failed", "{:.0f}", []),
    ]),
    ("h1tls", "h1tls: HTTP/1.1 over TLS to port 443 (h2load --h1 -c16)", [
        ("rps", "req/s", "{:.0f}", ["nginx", "peers"]),
        ("cpu_us", "CPU us/req", "{:.1f}", ["nginx"]),
        ("conns", "upstr conn/req", "{:.3f}", []),
        ("errors", "failed", "{:.0f}", []),
    ]),
    ("big", "big: one large download through port 80 (curl)", [
        ("mbps", "MB/s", "{:.0f}", ["nginx", "backend"]),
        ("rss_growth_kib", "RSS growth KiB", "{:.0f}", []),
        ("peak_rss_kib", "peak RSS KiB", "{:.0f}", []),
        ("cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["nginx"]),
    ]),
    ("sse", "sse: time to the first event of an event stream, new connection each", [
        ("first_ms", "first event ms", "{:.3f}", []),
        ("minus_direct_ms", "minus direct ms", "{:.3f}", []),
    ]),
    ("idle", "idle: PSS at start and per idle keep-alive connection on port 80", [
        ("pss_start_kib", "PSS start KiB", "{:.0f}", ["nginx"]),
        ("pss_idle_kib", "PSS idle KiB", "{:.0f}", []),
        ("kib_per_conn", "KiB/conn", "{:.2f}", ["nginx"]),
        ("kib_per_conn_burst", "KiB/conn burst", "{:.2f}", ["nginx"]),
    ]),
    ("net", "net: Host nas.lan to a target across a veth pair, tcp_tw_reuse=2, 200 answers/s per 10 s window (wrk -t2 -c64)", [
        ("windows", "", "{:.0f}", []),
        ("steady", "steady", "{:.0f}", ["h2o"]),
        ("non200", "non-200", "{:.0f}", []),
        ("sock_errors", "sock err", "{:.0f}", []),
        ("conns", "upstr conn/req", "{:.3f}", []),
        ("tw_proxy", "TIME-WAIT proxy", "{:.0f}", []),
        ("tw_target", "TIME-WAIT target", "{:.0f}", []),
    ]),
    ("direct", "direct: tarnwell to a backend in a second namespace (wrk -t2 -c64)", [
        ("rps", "req/s", "{:.0f}", ["rule"]),
        ("cpu_us", "CPU us/req", "{:.1f}", []),
        ("conns", "upstr conn/req", "{:.3f}", []),
        ("errors", "errors", "{:.0f}", []),
    ]),
]


def load(path):
    data = collections.defaultdict(list)
    rounds = set()
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 5:
                continue
            scenario, metric, proxy, rnd, value = parts
            rounds.add(rnd)
            if value != "NA":
                data[(scenario, metric, proxy)].append(float(value))
    return data, len(rounds)


def windows(data, scenario):
    """The window metrics (w1, w2, ...) present for a scenario, in order."""
    found = {k[1] for k in data if k[0] == scenario and k[1][:1] == "w" and k[1][1:].isdigit()}
    return sorted(found, key=lambda m: int(m[1:]))


def median(data, scenario, metric, proxy):
    if metric == "steady":  # the windows after the first, over every round
        values = [v for m in windows(data, scenario)[1:] for v in data.get((scenario, m, proxy), [])]
        return statistics.median(values) if values else None
    if metric == "minus_direct_ms":  # first event through the proxy less the backend's own
        mine, direct = (median(data, scenario, "first_ms", p) for p in (proxy, "backend"))
        return None if mine is None or direct is None or proxy == "backend" else mine - direct
    values = data.get((scenario, metric, proxy))
    return statistics.median(values) if values else None


def reference(data, scenario, metric, ref):
    if ref == "peers":
        peers = [median(data, scenario, metric, p) for p in ("haproxy", "h2o")]
        peers = [v for v in peers if v is not None]
        return max(peers) if peers else None
    if ref == "best":
        # The best of the three peers: the highest rate, the least CPU.
        peers = [median(data, scenario, metric, p) for p in ("nginx", "haproxy", "h2o")]
        peers = [v for v in peers if v is not None]
        if not peers:
            return None
        return min(peers) if metric.startswith("cpu") else max(peers)
    if ref == "rule":
        return median(data, scenario, metric, "tarnwell-rule")
    return median(data, scenario, metric, ref)


def table(data, scenario, title, columns):
    proxies = sorted({k[2] for k in data if k[0] == scenario},
                     key=lambda p: (ORDER.index(p) if p in ORDER else len(ORDER), p))
    if not proxies:
        return
    columns = [c for metric, heading, fmt, refs in columns
               for c in ([(w, w, fmt, refs) for w in windows(data, scenario)] if metric == "windows"
                         else [(metric, heading, fmt, refs)])]
    headings = ["proxy"]
    for metric, heading, _, refs in columns:
        headings.append(heading)
        headings += [f"vs {r}" for r in refs]
    rows = []
    for proxy in proxies:
        row = [proxy]
        for metric, _, fmt, refs in columns:
            value = median(data, scenario, metric, proxy)
            row.append("-" if value is None else fmt.format(value))
            for ref in refs:
                base = reference(data, scenario, metric, ref)
                row.append("-" if value is None or not base else f"{value / base:.2f}x")
        rows.append(row)
    widths = [max(len(r[i]) for r in rows + [headings]) for i in range(len(headings))]
    print(f"\n== {title}")
    for row in [headings] + rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))))


def targets(data):
    """The service's own targets, each as met, missed or not measured."""
    m = lambda s, k, p: median(data, s, k, p)
    checks = []

    def check(name, value, limit, ok):
        if value is None or limit is None:
            checks.append((name, "not measured", ""))
        else:
            checks.append((name, "met" if ok(value, limit) else "MISSED", f"{value:.3f} vs {limit:.3f}"))

    nginx = lambda s, k: m(s, k, "nginx")
    for sc in ("small", "h2"):
        best = reference(data, sc, "rps", "best")
        check(f"{sc} req/s >= 1.25x best peer", m(sc, "rps", "tarnwell"), best and 1.25 * best, lambda a, b: a >= b)
        best = reference(data, sc, "cpu_us", "best")
        check(f"{sc} CPU/req <= 0.8x best peer", m(sc, "cpu_us", "tarnwell"), best and 0.8 * best,
              lambda a, b: a <= b)
    check("small p99 <= nginx", m("small", "p99_ms", "tarnwell"), nginx("small", "p99_ms"), lambda a, b: a <= b)
    ref = nginx("big", "mbps")
    check("big MB/s >= 1.3x nginx", m("big", "mbps", "tarnwell"), ref and 1.3 * ref, lambda a, b: a >= b)
    check("big RSS growth <= 1024 KiB", m("big", "rss_growth_kib", "tarnwell"), 1024.0, lambda a, b: a <= b)
    check("sse first event within 1 ms of direct", m("sse", "minus_direct_ms", "tarnwell"), 1.0, lambda a, b: a <= b)
    check("idle PSS at start <= 5120 KiB", m("idle", "pss_start_kib", "tarnwell"), 5120.0, lambda a, b: a <= b)
    check("idle <= 1.0 KiB per connection", m("idle", "kib_per_conn", "tarnwell"), 1.0, lambda a, b: a <= b)
    ref = m("direct", "rps", "tarnwell-rule")
    check("DIRECT req/s within 10% of the rule path", m("direct", "rps", "tarnwell-direct"), ref and 0.9 * ref,
          lambda a, b: a >= b)
    ref = m("net", "steady", "h2o")
    check("net steady req/s >= 1.0x h2o", m("net", "steady", "tarnwell"), ref, lambda a, b: a >= b)
    failed = [m("net", k, "tarnwell") for k in ("non200", "sock_errors")]
    check("net: no failed request", None if None in failed else sum(failed), 0.0, lambda a, b: a <= b)
    print("\n== tarnwell against its targets")
    width = max(len(c[0]) for c in checks)
    for name, verdict, detail in checks:
        print(f"{name.ljust(width)}  {verdict:12}  {detail}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    data, rounds = load(sys.argv[1])
    print(f"Medians of {rounds} round(s); ratios are of medians.")
    for scenario, title, columns in SCENARIOS:
        table(data, scenario, title, columns)
    exits = sorted((k[2], k[1][len("during_"):], len(v)) for k, v in data.items() if k[0] == "exit")
    if exits:
        print("\n== proxies that exited during a run (the rest of that turn has no figures)")
        for proxy, during, count in exits:
            print(f"{proxy} exited during {during} in {count} round(s)")
    targets(data)


if __name__ == "__main__":
    main()
