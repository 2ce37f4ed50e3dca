#!/usr/bin/python3
"""Turns the per-round figures of bench/run.sh into the table of medians and,
with PNG_FILE, a picture of the same medians (drawn by gnuplot).

  summary.py RESULTS_FILE [PNG_FILE]

Each line of RESULTS_FILE is "scenario metric proxy round value"; a value of
NA marks a round in which that proxy could not run the scenario.
"""
import collections
import statistics
import subprocess
import sys

ORDER = ["backend", "floor", "tarnwell", "tarnwell-base", "nginx", "haproxy", "h2o"]
PEERS = ("nginx", "haproxy", "h2o")

# scenario -> (title, [(metric, heading, format, ratios)]); ratios names the
# references a ratio column is printed against: "nginx", "backend", "h2o",
# "floor", "peers" (the better of haproxy and h2o), "best" (the best of the
# three peers: the highest rate, the least CPU or memory). The metric
# "windows" stands for one column per 10-second window found in the figures
# (w1, w2, ...).
SCENARIOS = [
    ("small", "small: 100-byte answers, HTTP/1.1 keep-alive to port 80 (wrk -t2 -c64)", [
        ("rps", "req/s", "{:.0f}", ["nginx", "best", "floor", "backend"]),
        ("p50_ms", "p50 ms", "{:.3f}", []),
        ("p99_ms", "p99 ms", "{:.3f}", ["nginx"]),
        ("cpu_us", "CPU us/req", "{:.1f}", ["nginx", "best", "floor"]),
        ("cpu_user_us", "user us", "{:.1f}", []),
        ("cpu_sys_us", "sys us", "{:.1f}", []),
        ("conns", "upstr conn/req", "{:.3f}", []),
        ("logs", "log lines/req", "{:.3f}", []),
        ("errors", "errors", "{:.0f}", []),
    ]),
    ("h2", "h2: HTTP/2 over TLS to port 443 (h2load -c16 -m10)", [
        ("rps", "req/s", "{:.0f}", ["nginx", "peers", "best"]),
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
        ("mbps", "MB/s", "{:.0f}", ["nginx", "best", "backend"]),
        ("rss_growth_kib", "RSS growth KiB", "{:.0f}", []),
        ("peak_rss_kib", "peak RSS KiB", "{:.0f}", []),
        ("cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["nginx", "best"]),
    ]),
    ("upload", "upload: request bodies posted to /upload one after another on one connection (h2load -c1 -m1)", [
        ("h2_streamed", "h2 streamed", "{:.2f}", []),
        ("h2_mbps", "h2 MB/s", "{:.0f}", ["best"]),
        ("h2_cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["best"]),
        ("h1tls_mbps", "h1tls MB/s", "{:.0f}", ["best"]),
        ("h1tls_cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["best"]),
        ("h1_mbps", "plain MB/s", "{:.0f}", ["best", "backend"]),
        ("h1_cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["best"]),
    ]),
    ("download", "download: one large answer over TLS on port 443 (h2load -c1)", [
        ("h2_mbps", "h2 MB/s", "{:.0f}", ["best"]),
        ("h2_cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["best"]),
        ("h1tls_mbps", "h1tls MB/s", "{:.0f}", ["best"]),
        ("h1tls_cpu_s_per_gib", "CPU s/GiB", "{:.2f}", ["best"]),
    ]),
    ("sse", "sse: time to the first event of an event stream, new connection each", [
        ("first_ms", "first event ms", "{:.3f}", []),
        ("minus_direct_ms", "minus direct ms", "{:.3f}", []),
    ]),
    ("idle", "idle: PSS at start and per idle keep-alive connection on port 80", [
        ("pss_start_kib", "PSS start KiB", "{:.0f}", ["nginx", "best"]),
        ("pss_idle_kib", "PSS idle KiB", "{:.0f}", []),
        ("kib_per_conn", "KiB/conn", "{:.2f}", ["nginx", "best"]),
        ("kib_per_conn_burst", "KiB/conn burst", "{:.2f}", ["nginx"]),
    ]),
    ("tlsmem", "tlsmem: PSS growth per connection held on port 443, each figure on a proxy started anew", [
        ("half_kib", "half hello KiB/conn", "{:.1f}", ["best"]),
        ("h1_kib", "h1 idle KiB/conn", "{:.1f}", ["best"]),
        ("h2_kib", "h2 idle KiB/conn", "{:.1f}", ["best"]),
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


def lower_is_better(metric):
    return any(k in metric for k in ("cpu", "kib", "_ms"))


def reference(data, scenario, metric, ref):
    if ref == "peers":
        peers = [median(data, scenario, metric, p) for p in ("haproxy", "h2o")]
        peers = [v for v in peers if v is not None]
        return max(peers) if peers else None
    if ref == "best":
        # The best of the three peers: the highest rate, the least CPU or memory.
        peers = [median(data, scenario, metric, p) for p in PEERS]
        peers = [v for v in peers if v is not None]
        if not peers:
            return None
        return min(peers) if lower_is_better(metric) else max(peers)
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
    best = lambda s, k: reference(data, s, k, "best")
    times = lambda f, v: None if v is None else f * v
    at_least = lambda a, b: a >= b
    at_most = lambda a, b: a <= b
    below = lambda a, b: a < b
    checks = []

    def check(name, value, limit, ok, note=""):
        if value is None or limit is None:
            checks.append((name, "not measured", ""))
        else:
            checks.append((name, "met" if ok(value, limit) else "MISSED", f"{value:.3f} vs {limit:.3f}{note}"))

    tw = lambda s, k: m(s, k, "tarnwell")
    check("small req/s >= 1.0x best peer", tw("small", "rps"), best("small", "rps"), at_least)
    check("small req/s >= 0.95x floor", tw("small", "rps"), times(0.95, m("small", "rps", "floor")), at_least)
    user = [m("small", "cpu_user_us", p) for p in ("tarnwell", "floor")]
    note = "" if None in user else f"  (user {user[0]:.1f} us/req vs floor {user[1]:.1f})"
    check("small CPU/req <= 1.1x floor", tw("small", "cpu_us"), times(1.1, m("small", "cpu_us", "floor")), at_most,
          note)
    check("h2 req/s >= 1.25x best peer", tw("h2", "rps"), times(1.25, best("h2", "rps")), at_least)
    check("h2 CPU/req below every peer's", tw("h2", "cpu_us"), best("h2", "cpu_us"), below)
    check("big MB/s >= 1.3x best peer", tw("big", "mbps"), times(1.3, best("big", "mbps")), at_least)
    check("big CPU <= 0.6 s per GiB", tw("big", "cpu_s_per_gib"), 0.6, at_most)
    check("upload h2 MB/s >= 1.0x best peer", tw("upload", "h2_mbps"), best("upload", "h2_mbps"), at_least)
    check("download h2 MB/s >= 1.0x best peer", tw("download", "h2_mbps"), best("download", "h2_mbps"), at_least)
    check("sse first event within 1 ms of direct", tw("sse", "minus_direct_ms"), 1.0, at_most)
    check("idle PSS at start <= 5120 KiB", tw("idle", "pss_start_kib"), 5120.0, at_most)
    check("idle PSS at start below every peer's", tw("idle", "pss_start_kib"), best("idle", "pss_start_kib"), below)
    check("idle <= 1.0 KiB per connection", tw("idle", "kib_per_conn"), 1.0, at_most)
    check("idle KiB/conn below every peer's", tw("idle", "kib_per_conn"), best("idle", "kib_per_conn"), below)
    check("TLS half handshake KiB/conn <= lightest peer", tw("tlsmem", "half_kib"), best("tlsmem", "half_kib"),
          at_most)
    for kind, name in (("h1", "HTTP/1.1"), ("h2", "HTTP/2")):
        check(f"TLS idle {name} KiB/conn <= 0.75x lightest peer", tw("tlsmem", f"{kind}_kib"),
              times(0.75, best("tlsmem", f"{kind}_kib")), at_most)
    ref = m("direct", "rps", "tarnwell-rule")
    check("DIRECT req/s within 10% of the rule path", m("direct", "rps", "tarnwell-direct"), times(0.9, ref),
          at_least)
    check("net steady req/s >= 1.0x h2o", tw("net", "steady"), m("net", "steady", "h2o"), at_least)
    failed = [tw("net", k) for k in ("non200", "sock_errors")]
    check("net: no failed request", None if None in failed else sum(failed), 0.0, at_most)
    print("\n== tarnwell against its targets")
    width = max(len(c[0]) for c in checks)
    for name, verdict, detail in checks:
        print(f"{name.ljust(width)}  {verdict:12}  {detail}")


# The picture: one panel per kind of figure, one group of bars per scenario,
# one colour per proxy (the backend hit directly is left out: it is no proxy).
PANELS = [
    ("requests per second (higher is better)", "{:.0f}",
     [("small", "small", "rps"), ("h2", "h2", "rps"), ("h1tls", "h1tls", "rps"), ("net steady", "net", "steady")]),
    ("CPU us per request (lower is better)", "{:.1f}",
     [("small", "small", "cpu_us"), ("h2", "h2", "cpu_us"), ("h1tls", "h1tls", "cpu_us")]),
    ("MB/s (higher is better)", "{:.0f}",
     [("big plain", "big", "mbps"), ("download h2", "download", "h2_mbps"),
      ("download h1tls", "download", "h1tls_mbps"), ("upload h2", "upload", "h2_mbps"),
      ("upload h1tls", "upload", "h1tls_mbps"), ("upload plain", "upload", "h1_mbps")]),
    ("CPU s per GiB (lower is better)", "{:.2f}",
     [("big plain", "big", "cpu_s_per_gib"), ("download h2", "download", "h2_cpu_s_per_gib"),
      ("download h1tls", "download", "h1tls_cpu_s_per_gib"), ("upload h2", "upload", "h2_cpu_s_per_gib"),
      ("upload h1tls", "upload", "h1tls_cpu_s_per_gib"), ("upload plain", "upload", "h1_cpu_s_per_gib")]),
    ("KiB per connection held (lower is better)", "{:.1f}",
     [("idle plain", "idle", "kib_per_conn"), ("idle burst", "idle", "kib_per_conn_burst"),
      ("TLS half hello", "tlsmem", "half_kib"), ("TLS h1 idle", "tlsmem", "h1_kib"),
      ("TLS h2 idle", "tlsmem", "h2_kib")]),
    ("PSS of the proxy's processes, MiB (lower is better)", "{:.1f}",
     [("at start", "idle", "pss_start_kib"), ("idle plain connections held", "idle", "pss_idle_kib")]),
]
COLOURS = {"floor": "#7f7f7f", "tarnwell": "#d62728", "tarnwell-base": "#ff9896", "nginx": "#2ca02c",
           "haproxy": "#1f77b4", "h2o": "#9467bd"}


def picture(data, path):
    def value(scenario, metric, proxy):
        v = median(data, scenario, metric, proxy)
        return None if v is None else v / 1024 if metric.startswith("pss") else v

    script = ['set terminal pngcairo size 1600,1500 font "sans,10"', f'set output "{path}"',
              'set datafile missing "?"', "set style fill solid 0.9 border -1", "set grid ytics",
              "set key tmargin center horizontal", "set yrange [0:*]", "set offsets 0, 0, graph 0.12, 0",
              'set multiplot layout 3,2 title "tarnwell beside its peers: medians of the rounds" font ",13"']
    drawn = False
    for n, (title, fmt, groups) in enumerate(PANELS):
        table = [[value(sc, metric, p) for p in COLOURS] for _, sc, metric in groups]
        shown = [j for j in range(len(COLOURS)) if any(row[j] is not None for row in table)]
        script += [f'set title "{title}"',
                   "set xtics (" + ", ".join(f'"{label}" {i}' for i, (label, _, _) in enumerate(groups)) + ")",
                   f"set xrange [-0.5:{len(groups) - 0.5}]"]
        if not shown:  # an empty frame keeps the panels in their places
            script += ['set label 1 "not measured" at graph 0.5, 0.5 center', "set yrange [0:1]",
                       "plot -1 notitle", "unset label 1", "set yrange [0:*]"]
            continue
        drawn = True
        width = 0.8 / len(shown)
        script += [f"$panel{n} << EOD"]
        for i, row in enumerate(table):
            cells = [row[j] for j in shown]
            script.append(f"{i} " + " ".join("?" if v is None else f"{v:.6g}" for v in cells) + " " +
                          " ".join('"' + ("" if v is None else fmt.format(v)) + '"' for v in cells))
        script += ["EOD", f"set boxwidth {width}"]
        plots = []
        for k, j in enumerate(shown):
            proxy = list(COLOURS)[j]
            x = f"($1 + {(k - (len(shown) - 1) / 2) * width:.4f})"
            plots.append(f'$panel{n} using {x}:{k + 2} with boxes lc rgb "{COLOURS[proxy]}" title "{proxy}"')
            plots.append(f"$panel{n} using {x}:{k + 2}:{len(shown) + k + 2} with labels rotate by 90 left "
                         'offset 0,0.3 font ",8" notitle')
        script.append("plot " + ", \\\n     ".join(plots))
    if not drawn:
        return
    script.append("unset multiplot")
    try:
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"\nno picture: gnuplot failed ({e})")


def main():
    if len(sys.argv) not in (2, 3):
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
    if len(sys.argv) == 3:
        picture(data, sys.argv[2])


if __name__ == "__main__":
    main()
