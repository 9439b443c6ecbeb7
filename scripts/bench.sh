#!/usr/bin/env bash
# Builds the benchmarks and runs each one (all of bench/, or the names
# given) as a user's run has it, with the default trace setting, one after
# the other; then prints a table of each benchmark's closing figure, its
# goal and whether it is met. Each run's whole output is kept in a log.
#   scripts/bench.sh [name ...]      e.g. scripts/bench.sh http_bench route_bench
#   BUILD_DIR (default build)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*_bench.cmake; do names+=("$(basename "$f" .cmake)"); done
fi
for n in "${names[@]}"; do
  [ -f "bench/$n.cmake" ] || { echo "bench.sh: no benchmark $n (bench/$n.cmake)" >&2; exit 2; }
done

./scripts/setup.sh >/dev/null 2>&1 || true
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
cmake --build "$build" --target "${names[@]}" >/dev/null || { echo "bench.sh: the build failed" >&2; exit 1; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/zolm-bench.XXXXXX")
for n in "${names[@]}"; do
  echo "running $n ..." >&2
  "$build/bin/$n" >"$logs/$n.log" 2>&1
  echo "$?" >"$logs/$n.rc"
done

# Goals: benchmark, the figure's label in the closing "ratio" line (the
# number that follows it), the comparison and the bound.
python3 - "$logs" "${names[@]}" <<'PY'
import os, re, sys
logs, names = sys.argv[1], sys.argv[2:]
GOALS = {
    "attach_bench": [("shmipc 64 B", ">=", 0.7), ("shmipc 1 KiB", ">=", 0.7),
                     ("attached: ipc [0-9.]+x, shmipc", "<=", 3.0)],
    "cli_bench": [("commands/s", ">=", 0.5)],
    "cluster_bench": [("16 nodes", "<=", 3.0)],
    "engine_bench": [("time per event", "<=", 2.5), ("operator/python", "<=", 2.5)],
    "http2_bench": [("requests/s", ">=", 1.0)],
    "ipc_bench": [("shmipc/raw lowest", ">=", 1.0)],
    "http_bench": [("server channel/nginx: requests/s", ">=", 1.0),
                   ("web server/nginx 4K file: requests/s", ">=", 1.0)],
    "rest_bench": [("requests/s", ">=", 0.65)],
    "route_bench": [("full rebuild/plain Dijkstra", "<=", 0.3), ("link change/full rebuild", "<=", 0.05)],
    "script_net_bench": [("round trips", ">=", 0.7)],
    "start_bench": [("time to first line", "<=", 2.0)],
    "sysdb_bench": [("lookups/s", ">=", 0.8)],
    "webclient_bench": [("requests/s", ">=", 0.8)],
}
rows, unmet = [], 0
for n in names:
    text = open(os.path.join(logs, n + ".log"), errors="replace").read()
    rc = open(os.path.join(logs, n + ".rc")).read().strip()
    lines = [l for l in text.splitlines() if l.startswith("ratio ")]
    figure = lines[-1] if lines else "(no ratio line; exit %s)" % rc
    goals = GOALS.get(n, [])
    if not goals:
        rows.append((n, figure, "-", "-"))
        continue
    for label, op, bound in goals:
        m = re.search(label + r"[^0-9]*?([0-9]+(?:\.[0-9]+)?)x", figure) if lines else None
        if not m:
            rows.append((n, figure, "%s %s %s" % (label.replace("\\", ""), op, bound), "no figure"))
            unmet += 1
            continue
        value = float(m.group(1))
        met = value >= bound if op == ">=" else value <= bound
        unmet += 0 if met else 1
        rows.append((n, "%s %.2fx" % (label.replace("\\", ""), value), "%s %s" % (op, bound), "yes" if met else "no"))
print("| benchmark | figure | goal | met |")
print("|---|---|---|---|")
for r in rows:
    print("| %s | %s | %s | %s |" % r)
print("logs in %s; %d goal(s) not met" % (logs, unmet))
PY
