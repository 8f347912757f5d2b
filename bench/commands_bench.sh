#!/usr/bin/env bash
# Times whole `ko` processes on generated projects: `ko list`, `ko ready`,
# `ko show` and `ko create` on projects of 1,000 and 10,000 tasks, each once
# right after the import (which compacts a large one at its end; the line
# says how many change files it left) and once after `ko tidy`.
#
# Usage: bench/commands_bench.sh [KO_BINARY] [RUNS]
#   KO_BINARY  the ko to time (default: build/release/src/ko, built by
#              scripts/setup); time a release build.
#   RUNS       timed runs per command (default 7); the median is reported.
#
# Output: one line per project and command with the median wall time and the
# largest peak resident memory of the runs. Targets on 10,000 compacted tasks:
# list and ready at most 50 ms and 100 MB each, create and show at most 50 ms.
#
# Targets of an import: `ko list` right after importing 10,000 tasks at most
# 1.5 times its time after `ko tidy`, and the import itself at most 5 s for
# 10,000 tasks on a real disk (set KO_BENCH_DIR to a folder on one).
#
# Everything happens under a fresh HOME in a temporary directory: in
# KO_BENCH_DIR when it is set, else on /dev/shm when there is one (so the
# change files' fsyncs cost nothing that a disk would add); it is removed at
# the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
ko=${1:-$root/build/release/src/ko}
runs=${2:-7}
if [[ ! -x $ko ]]; then
  echo "no ko binary at $ko; run scripts/setup or pass the path" >&2
  exit 1
fi
ko=$(cd "$(dirname "$ko")" && pwd)/$(basename "$ko")

base=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && base=/dev/shm
[[ -n ${KO_BENCH_DIR:-} ]] && base=$KO_BENCH_DIR
work=$(mktemp -d "$base/ko-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

export HOME=$work/home
export NO_COLOR=1
unset KO_PROJECT VISUAL EDITOR KO_FORCE_EDITOR XDG_CONFIG_HOME
mkdir -p "$HOME" "$work/cwd"
cd "$work/cwd"

# One JSON line per task: ids in creation order, a third blocked by the task
# before, a tenth closed, a fifth in progress, a parent link every 7th task,
# labels from a small set, a log entry on every 4th task.
generate() {
  python3 - "$1" <<'EOF'
import json, sys
n = int(sys.argv[1])
alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
def ulid(i):
    digits = []
    for _ in range(16):
        digits.append(alphabet[i % 32]); i //= 32
    return "01JBENCH00" + "".join(reversed(digits))
prios = ["high", "medium", "low"]
labels = ["backend", "frontend", "infra", "docs", "bug"]
for i in range(n):
    task = {
        "id": ulid(i),
        "title": f"Task number {i}: do the thing that needs doing",
        "description": "Some description text of moderate length.\nSecond line." if i % 2 else "",
        "type": "bug" if i % 5 == 0 else "task",
        "priority": prios[i % 3],
        "status": "closed" if i % 10 == 0 else ("in_progress" if i % 5 == 1 else "open"),
        "effort": prios[(i // 3) % 3],
        "parent": ulid(i - 1) if i % 7 == 6 else None,
        "created_at": "2026-01-%02dT%02d:%02d:00Z" % (1 + i // 1440 % 28, i // 60 % 24, i % 60),
        "updated_at": "2026-02-01T00:00:00Z",
        "deleted_at": None,
        "labels": [labels[i % 5]] + ([labels[(i + 2) % 5]] if i % 3 == 0 else []),
        "blockers": [ulid(i - 1)] if i % 3 == 2 else [],
        "logs": [{"id": ulid(n + i), "timestamp": "2026-02-01T00:00:00Z",
                  "message": "looked into it"}] if i % 4 == 0 else [],
    }
    print(json.dumps(task, separators=(",", ":")))
EOF
}

# Runs `ko ARGS...` RUNS times (after one warm-up run) and prints the median
# wall time and the largest peak resident set of the runs.
measure() {
  local label=$1
  shift
  python3 - "$runs" "$label" "$ko" "$@" <<'EOF'
import os, sys, time
runs, label, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
devnull = os.open(os.devnull, os.O_WRONLY)
times, peak = [], 0
for k in range(runs + 1):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{label}: ko {' '.join(argv[1:])} failed")
    if k == 0:
        continue  # warm-up: page cache and dynamic loader
    times.append(elapsed)
    peak = max(peak, usage.ru_maxrss)  # KiB on Linux
times.sort()
print(f"  {label:<8} {times[len(times) // 2] * 1000:8.1f} ms  {peak / 1024:7.1f} MB")
EOF
}

bench_project() {
  local name=$1
  local show_id=01JBENCH000000000000000005   # task 5: a description, labels, a blocker
  measure list --project "$name" list
  measure ready --project "$name" ready
  measure show --project "$name" show "$show_id"
  measure create --project "$name" create "Benchmark task" --labels bench
}

for n in 1000 10000; do
  name=p$n
  "$ko" project init "$name" 2>/dev/null
  generate "$n" >"$work/tasks-$n.jsonl"
  start=$(date +%s%N)
  "$ko" --project "$name" import "$work/tasks-$n.jsonl"
  end=$(date +%s%N)
  echo "$n tasks, import: $(((end - start) / 1000000)) ms"
  echo "$n tasks, after the import ($(ls "$HOME/.local/share/ko/projects/$name/changes" | wc -l) change files):"
  bench_project "$name"
  # Folds the imported change files and those of the timed creates.
  "$ko" --project "$name" tidy 2>/dev/null
  echo "$n tasks, after tidy:"
  bench_project "$name"
done
