#!/usr/bin/env python3
"""Judges one run of bench/soak.sh from what it left in its folder: the server's samples, the
events the script caused, the load generator's result, the panel's answers, the event logs and
the standard error of both servers. Prints one PASS or FAIL line per check and the verdict,
writes the Markdown summary and the samples for the plot; exits 1 when a check failed."""

import argparse
import os
import re
import statistics
import time

# The first minute's level: samples from this long after the first listener to the minute.
FIRST_MINUTE = (30.0, 60.0)
# The end's level: the samples of the last this many seconds of the load.
END_SPAN = 30.0
# Resident memory at the end within this share of the first minute's.
MEMORY_SHARE = 0.05
# The trend is fitted over at most the last this many seconds (after the first minute), and its
# rise over that span must stay within this share of the first minute's level.
TREND_SPAN = 1200.0
TREND_SHARE = 0.02
# Memory is judged from runs of this many minutes on.
MEMORY_MINUTES = 10
# Descriptors besides the listeners may differ from the first minute's by this many, or by this
# share of the listeners when that is more (connections still in their request, or closing,
# are descriptors the count does not hold yet or any more).
FD_SLACK = 16
FD_SHARE = 0.01
# Threads: a source thread may be between its end and its join.
THREAD_SLACK = 1
# The relayed mount is back within the walk's wait plus this: the wait runs on the whole-second
# clock, and the script looks twice a second.
RELAY_SLACK = 2.0

ERROR_LINE = re.compile(r"[Ee]rror|ERROR|WARNING|Warning|[Ff]ail|FATAL|Orphan|[Uu]nable|could not")
# ffmpeg's PUT announces no body framing; the server says so every time an encoder comes.
PEER_WARNING = re.compile(r"Warning: Source connected requesting PUT method but failed to supply")
SOURCE_GONE = re.compile(r"> Source Disconnected \[Error")
RELAY_GONE = re.compile(r"> Relay (Connect Failed|Disconnected)")
POOL_STALL = re.compile(r"ThreadPool polling taking too long")
LOG_TIME = re.compile(r"^\[(\d\d)/(\d\d)/(\d{4})@(\d\d):(\d\d):(\d\d)\]")
SANITIZER = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer"
)


def read_rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def fields(line):
    return dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)


def median(values):
    return statistics.median(values) if values else None


def slope(points):
    """Least-squares slope of (x, y) points; 0 with fewer than two."""
    if len(points) < 2:
        return 0.0
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


class Run:
    def __init__(self, args):
        self.args = args
        work = args.work
        self.events = [(float(t), text) for t, text in read_rows(os.path.join(work, "events.tsv"))]
        self.start = self.event_time("load-start")
        self.end = self.event_time("load-end")
        self.quiet = self.event_time("quiet")
        # The load's own span: after it the load generator closes every connection, and a
        # sample taken then says nothing of the server under load.
        self.load_end = min(self.end, self.start + args.minutes * 60.0) - self.start \
            if self.start is not None and self.end is not None else None
        # (time, resident KiB, descriptors, threads, CPU ticks, listeners, listeners counted
        # just before and just after the descriptors, time the sample was done)
        self.samples = []
        for row in read_rows(os.path.join(work, "samples.tsv")):
            if len(row) == 8 and all(row):
                t, rss, fds, threads, ticks, before, after, done = row
                before, after = int(before), int(after)
                self.samples.append((float(t) - self.start, int(rss), int(fds), int(threads),
                                     int(ticks), (before + after) // 2, before, after,
                                     float(done) - self.start))
        self.before = [list(map(int, r)) for r in read_rows(os.path.join(work, "before.tsv"))]
        self.after = [list(map(int, r)) for r in read_rows(os.path.join(work, "after.tsv"))]
        self.result = {}
        self.restarts = []
        with open(os.path.join(work, "load.out"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("RESULT "):
                    self.result = fields(line)
                elif line.startswith("RESTART "):
                    self.restarts.append(fields(line))
        self.fetches = read_rows(os.path.join(work, "fetch.tsv"))
        self.checks = []

    def event_time(self, name):
        for t, text in self.events:
            if text == name:
                return t
        return None

    def events_named(self, prefix):
        return [(t, text) for t, text in self.events if text.startswith(prefix)]

    def load_samples(self, since, until):
        """The samples taken wholly between the two times."""
        return [s for s in self.samples if since <= s[0] and s[8] <= until]

    def add(self, name, ok, figures):
        self.checks.append((name, ok, figures))

    # --- the checks --------------------------------------------------------------------------

    def memory(self):
        load_end = self.load_end
        first = median([s[1] for s in self.load_samples(*FIRST_MINUTE)])
        last = median([s[1] for s in self.load_samples(load_end - END_SPAN, load_end)])
        since = max(FIRST_MINUTE[1], load_end - TREND_SPAN)
        span = self.load_samples(since, load_end)
        rise = slope([(s[0], s[1]) for s in span]) * (load_end - since)
        if first is None or last is None:
            self.add("memory", False, "no samples")
            return
        change = (last - first) / first
        figures = (f"{last / 1024:.1f} MiB at the end, {first / 1024:.1f} MiB after the first "
                   f"minute ({change * 100:+.1f} %, limit {MEMORY_SHARE * 100:.0f} %); trend over "
                   f"the last {(load_end - since) / 60:.0f} min {rise / first * 100:+.1f} % "
                   f"(limit +{TREND_SHARE * 100:.0f} %)")
        if self.args.asan:
            # The sanitizer keeps freed memory in quarantine, so resident memory only grows.
            self.add("memory", None, figures + "; not judged: AddressSanitizer build")
            return
        if self.args.minutes < MEMORY_MINUTES:
            # Its first minute comes before the first reload, outage and kill of each kind, whose
            # first runs leave the allocator larger for good.
            self.add("memory", None, figures + f"; not judged: runs shorter than "
                     f"{MEMORY_MINUTES} minutes are mostly warm-up")
            return
        self.add("memory", abs(change) <= MEMORY_SHARE and rise <= TREND_SHARE * first, figures)

    def descriptors_and_threads(self):
        load_end = self.load_end
        fd_slack = max(FD_SLACK, int(self.args.listeners * FD_SHARE))

        def besides(span):
            """Descriptors besides listeners, of the samples whose two counts of listeners
            agree within the slack: those give the listeners at the moment the descriptors were
            counted."""
            return [s[2] - s[5] for s in span if abs(s[6] - s[7]) <= fd_slack]

        first = self.load_samples(*FIRST_MINUTE)
        base_fds = median(besides(first))
        base_threads = median([s[3] for s in first])
        if base_fds is None:
            self.add("descriptors and threads", False, "no samples")
            return
        worst_fds = base_fds
        worst_threads = base_threads
        minute = FIRST_MINUTE[1]
        while minute < load_end:
            span = self.load_samples(minute, min(minute + 60.0, load_end))
            if besides(span):
                worst_fds = max(worst_fds, median(besides(span)))
            if span:
                worst_threads = max(worst_threads, median([s[3] for s in span]))
            minute += 60.0
        before = self.before[-1] if self.before else None
        after = self.after[-1] if self.after else None
        loaded_ok = worst_fds <= base_fds + fd_slack and worst_threads <= base_threads + THREAD_SLACK
        idle_ok = before is not None and after is not None and after[1] <= before[1] and \
            after[2] <= before[2]
        loaded = self.load_samples(0.0, load_end)
        figures = (f"with the load, descriptors besides listeners {base_fds:.0f} in the first "
                   f"minute, at most {worst_fds:.0f} in a later minute (slack {fd_slack}; "
                   f"{len(loaded) - len(besides(loaded))} of {len(loaded)} samples left out, "
                   f"the listeners coming or going while they were read); "
                   f"threads {base_threads:.0f}, at most {worst_threads:.0f}; without it, "
                   f"descriptors {before[1] if before else '?'} before and "
                   f"{after[1] if after else '?'} after, threads {before[2] if before else '?'} "
                   f"and {after[2] if after else '?'}")
        self.add("descriptors and threads", loaded_ok and idle_ok, figures)

    def stream(self):
        r = self.result
        errors = sum(int(r.get(k, 1)) for k in ("sync_errors", "meta_errors", "framing_errors",
                                                 "wrong_form"))
        dropped = int(r.get("full_dropped", 1))
        served = int(r.get("full_connections", 0))
        figures = (f"{served} full-rate connections: sync {r.get('sync_errors')}, metadata "
                   f"{r.get('meta_errors')} in {r.get('meta_blocks')} blocks, chunk/FLV "
                   f"{r.get('framing_errors')}, other form than asked {r.get('wrong_form')}, "
                   f"dropped by the server {dropped}; slow and never reading: "
                   f"{r.get('slow_connections')} connections, {r.get('slow_dropped')} dropped "
                   f"(as meant), errors {r.get('slow_errors')}")
        self.add("framing", served > 0 and errors == 0 and dropped == 0, figures)

    def titles(self):
        r = self.result
        lost = int(r.get("titles_lost", 1))
        at_join = int(r.get("titles_lost_at_join", 0))
        heard = int(r.get("titles_heard", 0))
        labels = int(r.get("title_labels", 0))
        figures = (f"{heard} titles heard over {labels} mounts' title runs, {lost} skipped at "
                   "a full-rate listener that another listener heard, of them "
                   f"{at_join} within 5 s of the listener's first audio byte; "
                   f"{r.get('titles_superseded', 0)} more were an encoder's last title, which a "
                   "new encoder's own replaced before the listener's next block (not judged)")
        self.add("ICY blocks", lost == 0 and labels >= 2, figures)

    def rate(self):
        r = self.result
        judged = int(r.get("rate_judged", 0))
        outside = int(r.get("rate_outside", 1))
        figures = (f"{judged} windows judged over at least 60 s: {outside} outside 2 % of the "
                   f"reference's frames (lowest {r.get('rate_min')}, highest {r.get('rate_max')}); "
                   f"{r.get('rate_unjudged')} lived too briefly")
        if self.args.asan:
            # The sanitizer slows the server several times over, and its passes run late by
            # whole seconds at times: a minute's window would take that for a lower rate.
            self.add("byte rate", None, figures + "; not judged: AddressSanitizer build")
            return
        self.add("byte rate", judged > 0 and outside == 0, figures)

    def restart(self):
        kills = [text for _, text in self.events_named("kill ") if not text.endswith("skipped")]
        back = [text for text in kills if text.endswith(" back")]
        bad = [r for r in self.restarts if int(r["armed"]) == 0 or int(r["late"]) > 0 or
               int(r["unheard"]) > 0]
        slowest = max([float(r["max_ms"]) for r in self.restarts] or [0])
        detail = "; ".join(f"{r['path']} at {float(r['at_s']):.0f} s: {r['heard']} of "
                           f"{r['armed']} heard, {r['late']} late, {r['unheard']} never"
                           for r in self.restarts)
        figures = (f"{len(kills)} encoder kills, {len(back)} encoders back on the air, "
                   f"slowest listener {slowest:.0f} ms (limit 3000): {detail}")
        ok = len(kills) > 0 and len(back) == len(kills) == len(self.restarts) and not bad
        self.add("restart heard", ok, figures)

    def relay(self):
        stops = self.events_named("upstream-stop")
        backs = [float(text.split()[1]) for _, text in self.events_named("relay-back ")]
        missing = len(self.events_named("relay-not-back"))
        limit = self.args.disconnect_wait + RELAY_SLACK
        figures = (f"{len(stops)} stops of the origin, the relay back after "
                   f"{', '.join(f'{b:.1f} s' for b in backs) or 'none'} (limit {limit:.0f} s)")
        ok = len(stops) > 0 and len(backs) == len(stops) and missing == 0 and \
            all(b <= limit for b in backs)
        self.add("relay back", ok, figures)

    def sanitizer(self):
        reports = []
        for name in ("server", "origin"):
            path = os.path.join(self.args.work, name, "stderr")
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    reports += [f"{name}: {line.strip()}" for line in f if SANITIZER.search(line)]
        figures = f"{len(reports)} reports" + (f"; first: {reports[0]}" if reports else "")
        if not self.args.asan:
            figures += " (not an instrumented build)"
        self.add("sanitizers", not reports, figures)

    def event_logs(self):
        kill_windows = {"server": [], "origin": []}
        for t, text in self.events_named("kill-start "):
            mount = text.split()[1]
            kill_windows["origin" if mount == "/icy" else "server"].append((t - 2, t + 12))
        stops = [t for t, _ in self.events_named("upstream-stop")]
        backs = [t for t, _ in self.events_named("relay-back ")] + [self.end]
        outages = [(stop - 2, min(b for b in backs if b > stop) + 2) for stop in stops]
        unexpected = []
        stalls = 0
        for name in ("server", "origin"):
            path = os.path.join(self.args.work, name, "quillmoor.log")
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    stalls += 1 if POOL_STALL.search(line) else 0
                    if not ERROR_LINE.search(line) or PEER_WARNING.search(line):
                        continue
                    stamp = LOG_TIME.match(line)
                    t = time.mktime((int(stamp.group(3)), int(stamp.group(1)), int(stamp.group(2)),
                                     int(stamp.group(4)), int(stamp.group(5)), int(stamp.group(6)),
                                     0, 0, -1)) if stamp else 0
                    if self.quiet and t >= int(self.quiet) and \
                            (SOURCE_GONE.search(line) or RELAY_GONE.search(line)):
                        continue  # the script stops the encoders and servers at the end
                    windows = kill_windows[name] + (outages if name == "origin" else [])
                    if SOURCE_GONE.search(line) and any(a <= t <= b for a, b in windows):
                        continue
                    if name == "server" and RELAY_GONE.search(line) and \
                            any(a <= t <= b for a, b in outages):
                        continue
                    unexpected.append(f"{name}: {line.strip()}")
        figures = f"{len(unexpected)} unexpected error lines"
        if unexpected:
            figures += "; first: " + unexpected[0]
        figures += f"; {stalls} thread pool cycles over 49 ms (not judged)"
        self.add("event log", not unexpected, figures)

    def panel(self):
        total = len(self.fetches)
        bad = [row for row in self.fetches if len(row) < 4 or row[3] != "ok"]
        polls = sum(1 for row in self.fetches if len(row) > 1 and "wfc=" in row[1])
        figures = f"{total} answers ({polls} long polls), {len(bad)} failed or did not parse"
        if bad:
            figures += f"; first: {' '.join(bad[0][1:])}"
        self.add("panel and exports", total > 0 and polls > 0 and not bad, figures)

    # --- output ------------------------------------------------------------------------------

    def write_plot_data(self, path):
        hz = os.sysconf("SC_CLK_TCK")
        with open(path, "w", encoding="utf-8") as f:
            f.write("# minutes\trss_mib\tdescriptors\tthreads\tlisteners\tcpu_percent\n")
            previous = None
            for s in self.samples:
                cpu = 0.0
                if previous and s[0] > previous[0]:
                    cpu = (s[4] - previous[4]) / hz / (s[0] - previous[0]) * 100
                f.write(f"{s[0] / 60:.3f}\t{s[1] / 1024:.1f}\t{s[2]}\t{s[3]}\t{s[5]}\t{cpu:.1f}\n")
                previous = s

    def verdict(self):
        return all(ok is not False for _, ok, _ in self.checks)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--work", required=True)
    p.add_argument("--listeners", type=int, required=True)
    p.add_argument("--minutes", type=int, required=True)
    p.add_argument("--asan", type=int, default=0)
    p.add_argument("--disconnect-wait", type=float, required=True)
    p.add_argument("--plot-data", required=True)
    p.add_argument("--plot-name", required=True)
    p.add_argument("--table", required=True)
    p.add_argument("--label", required=True)
    p.add_argument("--machine", required=True)
    args = p.parse_args()

    run = Run(args)
    if run.start is None or run.end is None:
        raise SystemExit("the run did not get as far as its listeners; see " + args.work)
    for check in (run.memory, run.descriptors_and_threads, run.stream, run.titles, run.rate,
                  run.restart, run.relay, run.sanitizer, run.event_logs, run.panel):
        check()
    run.write_plot_data(args.plot_data)
    word = {True: "PASS", False: "FAIL", None: "info"}
    for name, ok, figures in run.checks:
        print(f"{word[ok]:4}  {name}: {figures}")
    print(f"soak: {'PASS' if run.verdict() else 'FAIL'}")

    r = run.result
    build = "AddressSanitizer and UndefinedBehaviorSanitizer" if args.asan else "Release"
    with open(args.table, "w", encoding="utf-8") as f:
        f.write(f"### {args.label}\n\n")
        f.write(f"Machine: {args.machine}; {build} build. {args.minutes} minutes, "
                f"{args.listeners} listeners ({r.get('arrivals')} arrivals, {r.get('leaves')} "
                f"left on purpose), verdict **{'PASS' if run.verdict() else 'FAIL'}**.\n\n")
        f.write(f"![resident memory, descriptors, listeners and CPU over the run]"
                f"({args.plot_name})\n\n")
        f.write("| check | result | figures |\n|---|---|---|\n")
        for name, ok, figures in run.checks:
            f.write(f"| {name} | {word[ok]} | {figures.replace('|', '/')} |\n")
        f.write("\n")
    return 0 if run.verdict() else 1


if __name__ == "__main__":
    raise SystemExit(main())
