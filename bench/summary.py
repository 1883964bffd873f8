#!/usr/bin/env python3
"""Prints the ratios of registry_bench's figures from its JSON output.

    summary.py registry_bench.json

Each benchmark's name is a family (Find/..., Writer/add_remove/...) followed
by key:value parameters; a ratio divides two figures of one run that share
their parameters. With repetitions the medians are used.
"""
import json
import sys

FLAGS = {"real_time", "manual_time"}


def parse(name):
    words, params = [], {}
    for part in name.split("/"):
        if ":" in part:
            key, value = part.split(":", 1)
            params[key] = value
        elif part not in FLAGS:
            words.append(part)
    return "/".join(words), params


def load(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    figures = {}
    for run in runs:
        if run.get("error_occurred") or run.get("aggregate_name", "median") != "median":
            continue
        family, params = parse(run["run_name"])
        figures[(family, tuple(sorted(params.items())))] = run
    return figures


class Figures:
    def __init__(self, path):
        self.runs = load(path)

    def get(self, family, metric="real_time", **params):
        key = (family, tuple(sorted((k, str(v)) for k, v in params.items())))
        run = self.runs.get(key)
        return run.get(metric) if run else None

    def rows(self, family):
        return [dict(params) for (f, params) in self.runs if f == family]


def ratio(a, b):
    return a / b if a is not None and b else None


def cell(value, width, fmt="{:.2f}x"):
    return ("-" if value is None else fmt.format(value)).rjust(width)


def table(title, header, rows):
    if not rows:
        return
    print("\n" + title)
    widths = [max(len(str(c)) for c in column) + 2 for column in zip(header, *rows)]
    for row in [header] + rows:
        print("".join(str(c).rjust(w) for c, w in zip(row, widths)))


def main(path):
    f = Figures(path)
    print("\nSummary (ratios of figures measured in this run)")

    rows = []
    for p in sorted(f.rows("Find"), key=lambda p: (p["layout"], int(p["N"]), int(p["P"]))):
        find, limit, floor = (f.get(x, **p) for x in ("Find", "Limit", "Floor"))
        serial = f.get("Serial", "serial_fraction", **p)
        alone, after = (f.get("TimedFind/" + x, **p) for x in ("alone", "after_change"))
        rows.append([p["layout"], p["N"], p["P"], cell(ratio(find, limit), 0),
                     cell(ratio(find, floor), 0), cell(ratio(limit, floor), 0),
                     cell(ratio(find, f.get("NaiveFind", **p)), 0),
                     cell(serial, 0, "{:.3f}"),
                     cell(1 / (serial + (1 - serial) / 8) if serial else None, 0),
                     cell(ratio(after, alone), 0), cell(ratio(after, limit), 0)])
    table("findCallbackHandlers into an empty set (N objects of the type over P clients)",
          ["layout", "N", "P", "vs limit", "vs floor", "limit/floor", "vs naive", "serial",
           "ceiling8", "first/alone", "first/limit"], rows)

    get = ratio(f.get("Get"), f.get("MapFindAssign"))
    if get is not None:
        print("\ngetCallbackHandler vs map find + handle assignment: " + cell(get, 0))

    rows = []
    for p in sorted(f.rows("Churn"), key=lambda p: int(p["subscriptions"])):
        rows.append([p["subscriptions"],
                     cell(ratio(f.get("Churn", **p), f.get("Churn", subscriptions=1000)), 0),
                     cell(f.get("Churn", "bytes_per_subscription", **p), 0, "{:.1f}"),
                     cell(f.get("Churn", "bytes_looked_up", **p), 0, "{:.1f}")])
    table("Subscription churn per operation, relative to 1,000 present; bytes per subscription",
          ["present", "churn", "bytes", "bytes after lookups"], rows)

    rows = []
    for change in ("add_remove", "client"):
        for p in sorted(f.rows("Write/registry/" + change), key=lambda p: int(p["types"])):
            mine, naive = (f.get("Write/%s/%s" % (r, change), **p) for r in ("registry", "naive"))
            rows.append([change, p["types"], cell(mine, 0, "{:.0f} ns"),
                         cell(naive, 0, "{:.0f} ns"), cell(ratio(mine, naive), 0)])
    table("Writes, 256 objects per type over 16 clients, every type looked up once",
          ["change", "types", "registry", "naive", "vs naive"], rows)

    rows = []
    for p in sorted(f.rows("Retire/retireClient"), key=lambda p: int(p["subscriptions"])):
        one, each = (f.get("Retire/" + x, **p) for x in ("retireClient", "removeCallbackObject"))
        rows.append([p["subscriptions"], cell(one, 0, "{:.0f} ns"), cell(each, 0, "{:.0f} ns"),
                     cell(ratio(one, each), 0)])
    table("Retiring a client with 64 subscriptions",
          ["present", "retireClient", "64 removeCallbackObject", "ratio"], rows)

    rows = []
    for p in sorted(f.rows("Scale/registry"), key=lambda p: p["layout"]):
        if p["threads"] != "8":
            continue
        scaling = [ratio(f.get("Scale/" + x, "items_per_second", **p),
                         f.get("Scale/" + x, "items_per_second", layout=p["layout"], threads=1))
                   for x in ("registry", "floor")]
        rows.append([p["layout"], cell(scaling[0], 0), cell(scaling[1], 0),
                     cell(ratio(*scaling), 0, "{:.2f}")])
    table("Lookups from 8 threads vs 1 (8 types of 256 objects over 16 clients)",
          ["layout", "registry", "floor", "registry/floor"], rows)

    rows = []
    for family in ("Writer/add_remove", "Writer/client"):
        for p in sorted(f.rows(family), key=lambda p: (p["layout"], p.get("type", ""))):
            if p["readers"] != "7":
                continue
            beside = f.get(family, "items_per_second", **p)
            alone = f.get(family, "items_per_second", **dict(p, readers=0))
            rows.append([family.split("/")[1], p.get("type", "-"), p["layout"],
                         cell(alone, 0, "{:.3g}/s"), cell(beside, 0, "{:.3g}/s"),
                         cell(ratio(beside, alone), 0, "{:.4f}")])
    table("A writer beside 7 lookup threads: its rate as a share of its rate alone",
          ["change", "type", "layout", "alone", "beside 7", "share"], rows)

    rows = []
    for p in sorted(f.rows("Mix/registry"), key=lambda p: (int(p["threads"]), p["layout"])):
        row = [p["threads"], p["layout"]]
        for family in ("Mix/registry", "Mix/naive", "MixFloor"):
            one = f.get(family, "items_per_second", layout=p["layout"], threads=1)
            row.append(cell(ratio(f.get(family, "items_per_second", **p), one), 0))
        hold1 = f.get("Mix/registry", "hold_per_op", layout=p["layout"], threads=1)
        row.append(cell(f.get("Mix/registry", "lock_busy", **p), 0, "{:.0%}"))
        row.append(cell(ratio(f.get("Mix/registry", "hold_per_op", **p), hold1), 0))
        row.append(cell(f.get("MixSerial", "serial_fraction", layout=p["layout"])
                        if p["threads"] == "1" else None, 0, "{:.3f}"))
        rows.append(row)
    table("Event-path mix (N = 256 per type, P = 16, 3% changes): throughput vs one thread",
          ["threads", "layout", "registry", "naive", "floor", "lock busy", "hold vs 1",
           "serial"], rows)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
