#!/usr/bin/env python3
"""Prints the ratios of registry_bench's figures from its JSON output.

    summary.py registry_bench.json
    summary.py run1.json run2.json run3.json

With one file, every table and the goals; with several, the goals only,
each figure's median over the runs with their range.

Each benchmark's name is a family (Find/..., Writer/add_remove/...) followed
by key:value parameters; a ratio divides two figures of one run that share
their parameters. With repetitions the medians are used.
"""
import json
import sys

FLAGS = {"real_time", "manual_time"}
# Parts of a name that describe how a benchmark was run, not what it measures.
RUN_KEYS = {"iterations", "repeats", "min_time"}


def parse(name):
    words, params = [], {}
    for part in name.split("/"):
        if ":" in part:
            key, value = part.split(":", 1)
            if key not in RUN_KEYS:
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


def worst(values, pick):
    values = [v for v in values if v is not None]
    return pick(values) if values else None


SHOW = True  # False while several runs are read for their goals alone


def table(title, header, rows, first_left=False):
    if not rows or not SHOW:
        return
    print("\n" + title)
    widths = [max(len(str(c)) for c in column) + 2 for column in zip(header, *rows)]
    for row in [header] + rows:
        cells = [str(c).rjust(w) for c, w in zip(row, widths)]
        if first_left:
            cells[0] = "  " + str(row[0]).ljust(widths[0] - 2)
        print("".join(cells))


def summarize(path):
    """Prints the tables of one run (while SHOW) and returns its goals."""
    f = Figures(path)
    if SHOW:
        print("\nSummary (ratios of figures measured in this run)")

    rows = []
    vs_limit = []
    for p in sorted(f.rows("Find"), key=lambda p: (p["layout"], int(p["N"]), int(p["P"]))):
        find, limit, floor = (f.get(x, **p) for x in ("Find", "Limit", "Floor"))
        serial = f.get("Serial", "serial_fraction", **p)
        alone, after = (f.get("TimedFind/" + x, **p) for x in ("alone", "after_change"))
        if p["N"] in ("16", "256") and p["P"] in ("1", "16"):
            vs_limit.append(ratio(find, limit))
        rows.append([p["layout"], p["N"], p["P"], cell(ratio(find, limit), 0),
                     cell(ratio(find, floor), 0), cell(ratio(limit, floor), 0),
                     cell(ratio(find, f.get("NaiveFind", **p)), 0),
                     cell(serial, 0, "{:.3f}"),
                     cell(1 / (serial + (1 - serial) / 8) if serial else None, 0),
                     cell(ratio(after, alone), 0), cell(ratio(after, limit), 0)])
    table("findCallbackHandlers into an empty set (N objects of the type over P clients)",
          ["layout", "N", "P", "vs limit", "vs floor", "limit/floor", "vs naive", "serial",
           "ceiling8", "first/alone", "first/limit"], rows)

    rows = []
    paired = []
    for p in sorted(f.rows("FindVs"), key=lambda p: (p["layout"], int(p["N"]), int(p["P"]))):
        value = f.get("FindVs", "ratio", **p)
        paired.append(value)
        rows.append([p["layout"], p["N"], p["P"], cell(value, 0),
                     cell(ratio(f.get("Find", **p), f.get("Limit", **p)), 0)])
    table("The same lookups interleaved with the limit's in batches of about 50 us: "
          "the lookup's time over the limit's",
          ["layout", "N", "P", "interleaved", "rows"], rows)
    if any(v is not None for v in paired):
        vs_limit = paired  # the goal's figure

    get = ratio(f.get("Get"), f.get("MapFindAssign"))
    if get is not None and SHOW:
        print("\ngetCallbackHandler vs map find + handle assignment: " + cell(get, 0))
    sem, mutex = f.get("Lock/semaphore"), f.get("Lock/mutex")
    if sem is not None and mutex is not None and SHOW:
        print("One hold of the registry's semaphore guard / of a std::mutex: %.1f ns / %.1f ns"
              % (sem, mutex))

    rows = []
    for p in sorted(f.rows("Churn"), key=lambda p: int(p["subscriptions"])):
        rows.append([p["subscriptions"],
                     cell(ratio(f.get("Churn", **p), f.get("Churn", subscriptions=1000)), 0),
                     cell(f.get("Churn", "bytes_per_subscription", **p), 0, "{:.1f}"),
                     cell(f.get("Churn", "bytes_looked_up", **p), 0, "{:.1f}")])
    table("Subscription churn per operation, relative to 1,000 present; bytes per subscription",
          ["present", "churn", "bytes", "bytes after lookups"], rows)

    rows = []
    bytes_registry = {}  # (order, counter) -> registry's figure
    for p in sorted(f.rows("Bytes/registry"), key=lambda p: p["order"]):
        row = [p["order"], p["subscriptions"]]
        for r in ("registry", "mutex_index", "precache"):
            for counter in ("bytes_per_subscription", "bytes_looked_up"):
                value = f.get("Bytes/" + r, counter, **p)
                if r == "registry":
                    bytes_registry[(p["order"], counter)] = value
                row.append(cell(value, 0, "{:.1f}"))
        visited = f.get("Bytes/registry", "bytes_visited", **p)
        bytes_registry[(p["order"], "bytes_visited")] = visited
        row.append(cell(visited, 0, "{:.1f}"))
        rows.append(row)
    table("Bytes per subscription (64 types, 64 clients): populated / after a lookup of every type"
          " / after a visit of every type",
          ["order", "subscriptions", "registry", "after lookups", "mutex+index", "after lookups",
           "pre-cache", "after lookups", "after visits"], rows)

    rows = []
    heap = None
    for p in f.rows("Heap/registry"):
        values = [f.get("Heap/" + r, "heap_mb", **p) for r in ("registry", "mutex_index", "precache")]
        heap = values[0]
        rows.append([p["types"], p["per_type"]] + [cell(v, 0, "{:.2f} MB") for v in values])
    table("Heap kept once every subscription is withdrawn (each type looked up once), "
          "less the registry with its clients alone",
          ["types", "per type", "registry", "mutex+index", "pre-cache"], rows)

    rows = []
    writes = {}  # (change, types) -> registry / mutex_index
    for change in ("add_remove", "client"):
        for p in sorted(f.rows("Write/registry/" + change), key=lambda p: int(p["types"])):
            mine, index, sem, pre, naive = (
                f.get("Write/%s/%s" % (r, change), **p)
                for r in ("registry", "mutex_index", "semaphore_index", "precache", "naive"))
            writes[(change, p["types"])] = ratio(mine, index)
            rows.append([change, p["types"]] +
                        [cell(x, 0, "{:.0f} ns") for x in (mine, index, sem, pre, naive)] +
                        [cell(ratio(mine, index), 0), cell(ratio(mine, sem), 0),
                         cell(ratio(pre, index), 0), cell(ratio(mine, naive), 0)])
    table("Writes, 256 objects per type over 16 clients, every type looked up once",
          ["change", "types", "registry", "mutex+index", "semaphore+index", "pre-cache", "naive",
           "vs mutex+index", "vs semaphore+index", "pre-cache vs mutex+index", "vs naive"], rows)

    rows = []
    for change in ("add_remove", "client"):
        family = "WriteVs/" + change
        for p in sorted(f.rows(family), key=lambda p: int(p["types"])):
            if p["vs"] != "mutex_index":
                continue
            vs = [f.get(family, "ratio", **dict(p, vs=b))
                  for b in ("mutex_index", "semaphore_index", "precache")]
            if vs[0] is not None:
                writes[(change, p["types"])] = vs[0]  # the goal's figure
            rows.append([change, p["types"]] + [cell(v, 0) for v in vs])
    table("The same writes interleaved with a baseline's in batches of 64: "
          "the registry's time over the baseline's",
          ["change", "types", "vs mutex+index", "vs semaphore+index", "vs pre-cache"], rows)

    rows = []
    pending = []
    for call in ("removeClient", "retireClient"):
        family = "PendingLeave/" + call
        for p in sorted(f.rows(family), key=lambda p: int(p["types"])):
            if p["change"] != "none":
                continue
            none, add, remove = (f.get(family, **dict(p, change=c))
                                 for c in ("none", "add", "remove"))
            pending += [ratio(add, none), ratio(remove, none)]
            rows.append([call, p["types"]] +
                        [cell(x, 0, "{:.0f} ns") for x in (none, add, remove)] +
                        [cell(ratio(add, none), 0), cell(ratio(remove, none), 0)])
    table("A client without subscriptions leaving, every type looked up once: "
          "a change pending on the earliest-looked-up type, or none",
          ["call", "types", "none", "add pending", "remove pending", "add/none", "remove/none"],
          rows)

    rows = []
    for p in sorted(f.rows("Retire/retireClient"), key=lambda p: int(p["subscriptions"])):
        one, each = (f.get("Retire/" + x, **p) for x in ("retireClient", "removeCallbackObject"))
        rows.append([p["subscriptions"], cell(one, 0, "{:.0f} ns"), cell(each, 0, "{:.0f} ns"),
                     cell(ratio(one, each), 0)])
    table("Retiring a client with 64 subscriptions",
          ["present", "retireClient", "64 removeCallbackObject", "ratio"], rows)

    rows = []
    scale = []
    for p in sorted(f.rows("Scale/registry"), key=lambda p: p["layout"]):
        if p["threads"] != "8":
            continue
        scaling = [ratio(f.get("Scale/" + x, "items_per_second", **p),
                         f.get("Scale/" + x, "items_per_second", layout=p["layout"], threads=1))
                   for x in ("registry", "floor")]
        scale.append(ratio(*scaling))
        rows.append([p["layout"], cell(scaling[0], 0), cell(scaling[1], 0),
                     cell(ratio(*scaling), 0, "{:.2f}")])
    table("Lookups from 8 threads vs 1 (8 types of 256 objects over 16 clients)",
          ["layout", "registry", "floor", "registry/floor"], rows)

    rows = []
    shares = {}  # type -> shares over the layouts
    for family in ("Writer/add_remove", "Writer/client"):
        for p in sorted(f.rows(family), key=lambda p: (p["layout"], p.get("type", ""))):
            if p["readers"] != "7":
                continue
            beside = f.get(family, "items_per_second", **p)
            alone = f.get(family, "items_per_second", **dict(p, readers=0))
            shares.setdefault(p.get("type", "-"), []).append(ratio(beside, alone))
            rows.append([family.split("/")[1], p.get("type", "-"), p["layout"],
                         cell(alone, 0, "{:.3g}/s"), cell(beside, 0, "{:.3g}/s"),
                         cell(ratio(beside, alone), 0, "{:.4f}")])
    table("A writer beside 7 lookup threads: its rate as a share of its rate alone",
          ["change", "type", "layout", "alone", "beside 7", "share"], rows)

    rows = []
    interleaved = {}  # type -> shares over the layouts
    for p in sorted(f.rows("WriterShare/add_remove"), key=lambda p: (p["layout"], p["type"])):
        value = f.get("WriterShare/add_remove", "share", **p)
        interleaved.setdefault(p["type"], []).append(value)
        rows.append([p["type"], p["layout"], cell(value, 0, "{:.4f}")])
    table("The same writer in alternating windows of 256 changes with the readers paused "
          "and running: its rate beside them over its rate alone",
          ["type", "layout", "share"], rows)
    shares.update(interleaved)  # the goal's figures

    rows = []
    visit_ns, visit_floor = [], []  # the goals' cases
    for p in sorted(f.rows("Visit/registry"),
                    key=lambda p: (p["layout"], int(p["N"]), int(p["P"]))):
        n = int(p["N"])
        mine, floor = (f.get(x, **p) for x in ("Visit/registry", "VisitFloor"))
        per = [ratio(mine, n), ratio(floor, n)]
        paired = f.get("VisitVs", "ratio", **p)
        if n in (16, 256, 4096) and p["P"] in ("1", "16"):
            visit_ns.append(per[0])
        if n >= 256:
            visit_floor.append(paired if paired is not None else ratio(mine, floor))
        rows.append([p["layout"], p["N"], p["P"]] + [cell(x, 0, "{:.2f} ns") for x in per] +
                    [cell(ratio(mine, floor), 0), cell(paired, 0)] +
                    [cell(f.get("VisitVs", x, **p), 0, "{:.2f} ns")
                     for x in ("visit_ns", "floor_ns")])
    table("visitCallbackHandlers, one virtual call per subscriber, beside the same calls over "
          "an array of the handlers: ns per subscriber; the visit over the floor from the two rows "
          "and interleaved in batches of about 30 us",
          ["layout", "N", "P", "visit", "floor", "rows", "interleaved", "visit (interleaved)",
           "floor (interleaved)"], rows)

    rows = []
    visit_scale = []
    for p in sorted(f.rows("VisitScale/registry"), key=lambda p: p["layout"]):
        if p["threads"] != "8":
            continue
        scaling = [ratio(f.get("VisitScale/" + x, "items_per_second", **p),
                         f.get("VisitScale/" + x, "items_per_second", layout=p["layout"],
                               threads=1))
                   for x in ("registry", "floor")]
        visit_scale.append(scaling[0])
        rows.append([p["layout"], cell(scaling[0], 0), cell(scaling[1], 0),
                     cell(ratio(*scaling), 0, "{:.2f}")])
    table("Visits from 8 threads vs 1 (8 types of 256 objects over 16 clients): aggregate "
          "subscribers per second",
          ["layout", "registry", "floor", "registry/floor"], rows)

    rows = []
    visit_shares = {}  # type -> shares over the layouts and sizes
    for p in sorted(f.rows("VisitWriterShare/add_remove"),
                    key=lambda p: (p["type"], p["layout"], int(p["N"]))):
        value = f.get("VisitWriterShare/add_remove", "share", **p)
        visit_shares.setdefault(p["type"], []).append(value)
        rows.append([p["type"], p["layout"], p["N"], cell(value, 0, "{:.4f}")])
    table("A writer beside 7 visiting threads (8 types of N objects over 16 clients), in "
          "alternating windows of 256 changes: its rate beside them over its rate alone",
          ["type", "layout", "N", "share"], rows)

    retire_visited = {}
    rows = []
    for p in sorted(f.rows("RetireVisited"), key=lambda p: int(p["visitors"])):
        retire_visited[p["visitors"]] = f.get("RetireVisited", "median_us", **p)
        rows.append([p["visitors"], cell(retire_visited[p["visitors"]], 0, "{:.1f} us")])
    table("retireClient() of a client a posted type names, beside R threads visiting that type "
          "(256 objects): the call's median", ["visitors", "median"], rows)
    write_visited = ratio(f.get("WriteVisited/visited"), f.get("WriteVisited/unvisited"))
    if write_visited is not None and SHOW:
        print("\nadd+remove on a type a visit reads between writes (256 objects), over the same "
              "writes on a type nothing reads: %.2fx (%.0f ns vs %.0f ns)"
              % (write_visited, f.get("WriteVisited/visited"), f.get("WriteVisited/unvisited")))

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

    # Each goal: its name, its cases' figures from the tables above (the
    # worst case counts), the relation to the goal, the goal and its unit.
    goals = [
        ("leaving with a change pending / none (worst of 4)", pending, "<=", 2, "x"),
        ("heap kept after every withdrawal", [heap], "<=", 2, " MB"),
        ("add+remove / mutex+index, 4 types", [writes.get(("add_remove", "4"))], "<=", 1.05, "x"),
        ("add+remove / mutex+index, 64 types", [writes.get(("add_remove", "64"))], "<=", 1.05,
         "x"),
        ("addClient+removeClient / mutex+index, 4 types", [writes.get(("client", "4"))], "<=",
         1.1, "x"),
        ("addClient+removeClient / mutex+index, 64 types", [writes.get(("client", "64"))], "<=",
         1.1, "x"),
        ("lookup / limit, N 16 256, P 1 16 (worst of %d)" % len(vs_limit), vs_limit, "<=", 1.05,
         "x"),
        ("8-thread scaling / the floor's (worst layout)", scale, ">=", 0.9, ""),
        ("writer's share beside 7 readers, type read", shares.get("read", []), ">=", 0.3, ""),
        ("writer's share beside 7 readers, type unread", shares.get("unread", []), ">=", 0.3, ""),
        ("visit, ns per subscriber, N 16 256 4096, P 1 16 (worst of %d)" % len(visit_ns),
         visit_ns, "<=", 2, " ns"),
        ("visit / floor, N 256 4096 (worst of %d)" % len(visit_floor), visit_floor, "<=", 1.2,
         "x"),
        ("8 threads visiting / one (worst layout)", visit_scale, ">=", 7, "x"),
        ("writer's share beside 7 visitors, type visited", visit_shares.get("read", []), ">=",
         0.5, ""),
        ("writer's share beside 7 visitors, type not visited", visit_shares.get("unread", []),
         ">=", 0.9, ""),
        ("retireClient of a posted target beside 7 visitors, median", [retire_visited.get("7")],
         "<=", 50, " us"),
    ]
    for order in ("ascending", "shuffled"):
        goals.append(("bytes per subscription, populated, " + order,
                      [bytes_registry.get((order, "bytes_per_subscription"))], "<=", 108, ""))
        goals.append(("bytes per subscription, every type looked up, " + order,
                      [bytes_registry.get((order, "bytes_looked_up"))], "<=", 124, ""))
        goals.append(("bytes per subscription, every type visited, " + order,
                      [bytes_registry.get((order, "bytes_visited"))], "<=", 124 + 16, ""))
    return goals


def worst_case(cases, relation):
    return worst(cases, max if relation == "<=" else min)


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def shown(value, unit):
    if value is None:
        return "-"
    return ("{:.0f}" if abs(value) >= 1000 else "{:.3g}").format(value) + unit


def meets(value, relation, goal):
    if value is None:
        return None
    return value <= goal if relation == "<=" else value >= goal


def verdict(met):
    return "-" if met is None else ("met" if met else "NOT MET")


def main(paths):
    global SHOW
    SHOW = len(paths) == 1
    runs = [summarize(path) for path in paths]
    rows = []
    if len(runs) == 1:
        for name, cases, relation, goal, unit in runs[0]:
            value = worst_case(cases, relation)
            rows.append([name, shown(value, unit), relation + " " + str(goal) + unit,
                         verdict(meets(value, relation, goal))])
        table("Goals", ["figure", "value", "goal", ""], rows, first_left=True)
        return
    for i, (name, cases, relation, goal, unit) in enumerate(runs[0]):
        # Each case's median over the runs, then the worst case; the range is
        # that of the runs' own worst cases.
        per_run = [run[i][1] for run in runs]
        if all(len(c) == len(cases) for c in per_run):
            value = worst_case([median(c[k] for c in per_run) for k in range(len(cases))],
                               relation)
        else:  # the runs hold different cases
            value = median(worst_case(c, relation) for c in per_run)
        worsts = sorted(w for w in (worst_case(c, relation) for c in per_run) if w is not None)
        span = "-" if not worsts else shown(worsts[0], "") + " - " + shown(worsts[-1], "")
        rows.append([name, shown(value, unit), span, relation + " " + str(goal) + unit,
                     verdict(meets(value, relation, goal))])
    SHOW = True
    table("Goals over %d runs: the worst case of each case's median, and the range of the runs' "
          "own worst cases" % len(runs),
          ["figure", "value", "range", "goal", ""], rows, first_left=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
