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
    runs = {}
    for b in report.get("benchmarks", []):
        if b.get("error_occurred"):
            sys.exit("benchmark failed: %s: %s" % (b["name"], b.get("error_message", "")))
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        else:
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


def main():
    source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
    report = json.load(source)
    runs = medians(report)
    rows = []  # (label, value, target text, met)

    floor10, floor10k = ns(find(runs, "BM_FloorLoop/10/")), ns(find(runs, "BM_FloorLoop/10000/"))
    track10, track10k = ns(find(runs, "BM_TrackInstance/10/")), ns(find(runs, "BM_TrackInstance/10000/"))
    ratio = track10k / floor10k
    rows.append(("track / floor at 10,000 features", ratio, "<= 2", ratio <= 2))
    growth = (track10k / track10) / (floor10k / floor10)
    rows.append(("track growth 10 -> 10,000 / floor growth", growth, "<= 1.5", growth <= 1.5))

    for shape in ("full", "window"):
        fwrite = find(runs, "BM_Fwrite/%s_UTC" % shape)["bytes_per_second"]
        for zone in ("UTC", "Berlin"):
            report_rate = find(runs, "BM_Report/%s_%s" % (shape, zone))["bytes_per_second"]
            r = report_rate / fwrite
            label = "%s report / fwrite, %s" % (shape, "Europe/Berlin" if zone == "Berlin" else zone)
            rows.append((label, r, ">= 0.333", r >= 1 / 3))

    heap = find(runs, "BM_HeapPerInstance")["heap_bytes_per_instance"]
    rows.append(("heap bytes per tracked instance", heap, "<= 40", heap <= 40))

    one = find(runs, "BM_TrackThreads/iterations:500000/real_time/threads:1")["items_per_second"]
    eight = find(runs, "BM_TrackThreads/iterations:500000/real_time/threads:8")["items_per_second"]
    rows.append(("tracking throughput, 8 threads / 1 thread", eight / one, "(measured)", True))

    context = report.get("context", {})
    repetitions = max(run.get("repetitions", 1) for run in runs.values())
    print("pelko benchmarks: %s of %d repetition(s); %s CPUs at %s MHz" % (
        "medians" if repetitions > 1 else "single runs", repetitions, context.get("num_cpus", "?"),
        context.get("mhz_per_cpu", "?")))
    print("  floor loop %.0f ns at 10, %.0f ns at 10,000 features; track %.0f ns and %.0f ns" % (
        floor10, floor10k, track10, track10k))
    for label, value, target, met in rows:
        print("  %-44s %8.3f   target %-10s %s" % (label, value, target, "" if target.startswith("(") else
                                                    ("met" if met else "MISSED")))
    return 0 if all(met for _, _, _, met in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
