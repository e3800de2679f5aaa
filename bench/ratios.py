#!/usr/bin/env python3
"""Prints the performance ratios of one pelko_bench run.

Reads the JSON that pelko_bench writes with --benchmark_format=json (or
--benchmark_out), takes the median of the repetitions of each benchmark (the
single run when there were none), and prints every ratio next to its target.
Exits 1 when a target is missed, so that the run that produced the figures
says so. Standard library only.
"""
import json
import sys


def medians(report):
    """Benchmark name -> its median run (or its only run)."""
    return aggregates(report, "median")


def aggregates(report, kind):
    """Benchmark name -> its aggregate `kind` (or its only run)."""
    runs = {}
    for b in report.get("benchmarks", []):
        if b.get("error_occurred"):
            sys.exit("benchmark failed: %s: %s" % (b["name"], b.get("error_message", "")))
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == kind:
                runs[name] = b
        elif kind == "median":
            runs.setdefault(name, b)
    return runs


def find(runs, prefix):
    for name, run in runs.items():
        if name.startswith(prefix):
            return run
    sys.exit("no benchmark named %s* in the input" % prefix)


def ns(run):
    """Real time per iteration in nanoseconds."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


THREADS = (1, 2, 4, 8)


def thread_rates(runs, name):
    """Thread count -> items/s of all threads together of benchmark `name`."""
    rates = {}
    for n in THREADS:
        suffix = "/threads:%d" % n
        matches = [run for run_name, run in runs.items()
                   if run_name.startswith(name + "/") and run_name.endswith(suffix)]
        if not matches:
            sys.exit("no benchmark named %s/*%s in the input" % (name, suffix))
        rates[n] = matches[0]["items_per_second"]
    return rates


class Table:
    """The ratios with their targets, and the lines that explain them."""

    def __init__(self):
        self.rows = []  # (label, value, target text, met, goal text or None)
        self.notes = []

    def check(self, label, value, op, target, goal=None):
        met = value >= target if op == ">=" else value <= target
        goal_text = None
        if goal is not None:
            reached = value >= goal if op == ">=" else value <= goal
            goal_text = "goal %s %s%s" % (op, fmt(goal), "" if reached else " not reached")
        self.rows.append((label, value, "%s %s" % (op, fmt(target)), met, goal_text))

    def measure(self, label, value):
        self.rows.append((label, value, "(measured)", True, None))

    def note(self, text):
        self.notes.append(text)


def fmt(x):
    return "%.3f" % x if x < 1 and x != 0 else "%g" % x


def tracking_rows(runs, t):
    floor10, floor10k = ns(find(runs, "BM_FloorLoop/10/")), ns(find(runs, "BM_FloorLoop/10000/"))
    track10, track10k = ns(find(runs, "BM_TrackInstance/10/")), ns(find(runs, "BM_TrackInstance/10000/"))
    t.note("floor loop %.0f ns at 10, %.0f ns at 10,000 features; track %.0f ns and %.0f ns" % (
        floor10, floor10k, track10, track10k))
    t.check("track / floor at 10,000 features", track10k / floor10k, "<=", 1.5)
    t.check("track growth 10 -> 10,000 / floor growth", (track10k / track10) / (floor10k / floor10), "<=", 1.5)


def spreads(report):
    """Benchmark name -> coefficient of variation of its repetitions (a fraction), where given."""
    out = {}
    for b in report.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            out[b.get("run_name", b["name"])] = b["real_time"]
    return out


def named(runs, name):
    """The run of benchmark `name` exactly (its suffixes such as /real_time aside)."""
    for run_name, run in runs.items():
        if run_name == name or run_name.startswith(name + "/"):
            return run
    sys.exit("no benchmark named %s in the input" % name)


ZONES = (("UTC", "UTC"), ("Berlin", "Europe/Berlin"))


def report_rows(runs, t, cvs):
    """Reports of 1,000,000 uses against fwrite of the same bytes on tmpfs, and
    against fwrite plus fdatasync on the disk (the durable floor)."""
    def rate(name):
        return named(runs, name)["bytes_per_second"]

    def spread(name):
        cv = next((v for k, v in cvs.items() if k == name or k.startswith(name + "/")), None)
        return "" if cv is None else " (cv %.1f %%)" % (cv * 100)

    for shape in ("full", "window"):
        floors = {kind: "BM_Fwrite/%s_%s" % (shape, kind) for kind in ("tmpfs", "disk", "disk_fdatasync")}
        for zone, label in ZONES:
            tmpfs, disk = "BM_Report/%s_%s_tmpfs" % (shape, zone), "BM_Report/%s_%s_disk" % (shape, zone)
            t.check("%s report / fwrite, tmpfs, %s" % (shape, label), rate(tmpfs) / rate(floors["tmpfs"]),
                    ">=", 0.8)
            t.check("%s report / fwrite+fdatasync, disk, %s" % (shape, label),
                    rate(disk) / rate(floors["disk_fdatasync"]), ">=", 0.9)
            t.measure("%s report / fwrite, disk, %s" % (shape, label), rate(disk) / rate(floors["disk"]))
            t.note("%s report, %s: %.0f MB/s on tmpfs%s, %.0f MB/s on the disk%s" % (
                shape, label, rate(tmpfs) / 1e6, spread(tmpfs), rate(disk) / 1e6, spread(disk)))
        t.note("%s floors: fwrite %.0f MB/s on tmpfs%s, %.0f MB/s on the disk%s; fwrite+fdatasync %.0f MB/s%s" % (
            shape, rate(floors["tmpfs"]) / 1e6, spread(floors["tmpfs"]), rate(floors["disk"]) / 1e6,
            spread(floors["disk"]), rate(floors["disk_fdatasync"]) / 1e6, spread(floors["disk_fdatasync"])))


def memory_rows(runs, t):
    run = find(runs, "BM_HeapPerInstance")
    heap = run["heap_bytes_per_instance"]
    resident = run.get("resident_bytes_per_instance", 0)
    t.note("bytes per held use: %.1f by the allocator's count, %.1f by the growth of the resident set" % (
        heap, resident))
    t.check("bytes per held use at 1,000,000 (larger)", max(heap, resident), "<=", 16.5, goal=16)


def latency_rows(runs, t, spread):
    figures = {}
    for kind in ("idle", "reporting", "floor"):
        run = find(runs, "BM_TrackLatency/%s/" % kind)
        figures[kind] = run
        dev = spread.get(run.get("run_name", run["name"]), {})
        t.note("tracking latency %-9s corrected p50 %s  p99 %s  p99.9 %s (sd %s)  own p99.9 %s  "
               "longest %s (sd %s)  (%d calls, %d voluntary switches of the trackers%s)" % (
                   kind, us(run["p50_ns"]), us(run["p99_ns"]), us(run["p999_ns"]),
                   us(dev.get("p999_ns", 0)).strip(), us(run["own_p999_ns"]), us(run["max_ns"]),
                   us(dev.get("max_ns", 0)).strip(), run["calls"], run["voluntary_switches"],
                   ", %d reports" % run["reports"] if kind == "reporting" else ""))
    reporting, idle = figures["reporting"], figures["idle"]
    t.check("corrected p99.9 during reports / without", reporting["p999_ns"] / idle["p999_ns"], "<=", 20,
            goal=3)
    t.check("longest call during reports / without", reporting["max_ns"] / idle["max_ns"], "<=", 1)
    t.check("trackers' voluntary switches during reports", reporting["voluntary_switches"], "<=", 0)


def us(nanoseconds):
    return "%10.1f us" % (nanoseconds / 1e3)


def thread_rows(runs, t):
    distinct = thread_rates(runs, "BM_TrackThreads/distinct")
    shared = thread_rates(runs, "BM_TrackThreads/shared")
    floor = thread_rates(runs, "BM_AppendThreads")
    for label, rates in (("distinct features", distinct), ("one shared feature", shared),
                         ("floor: thread-local append", floor)):
        t.note("uses/s at 1, 2, 4, 8 threads, %-27s %s" % (
            label + ":", ", ".join("%.1f M" % (rates[n] / 1e6) for n in THREADS)))
    t.check("8 threads / 1 thread, distinct features", distinct[8] / distinct[1], ">=", 6)
    t.measure("8 threads / 1 thread, one shared feature", shared[8] / shared[1])
    t.measure("8 threads / 1 thread, thread-local append", floor[8] / floor[1])


def main():
    source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
    report = json.load(source)
    runs = medians(report)
    t = Table()
    spread = aggregates(report, "stddev")
    tracking_rows(runs, t)
    report_rows(runs, t, spreads(report))
    for rows in (memory_rows, thread_rows):
        rows(runs, t)
    latency_rows(runs, t, spread)

    context = report.get("context", {})
    repetitions = max(run.get("repetitions", 1) for run in runs.values())
    print("pelko benchmarks: %s of %d repetition(s); %s CPUs at %s MHz" % (
        "medians" if repetitions > 1 else "single runs", repetitions, context.get("num_cpus", "?"),
        context.get("mhz_per_cpu", "?")))
    for text in t.notes:
        print("  " + text)
    for label, value, target, met, goal in t.rows:
        verdict = "" if target.startswith("(") else ("met" if met else "MISSED")
        print("  %-44s %10.3f   target %-10s %-6s %s" % (label, value, target, verdict, goal or ""))
    return 0 if all(row[3] for row in t.rows) else 1


if __name__ == "__main__":
    sys.exit(main())
