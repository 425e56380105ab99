#!/usr/bin/env bash
# The recipes of docs/cluster.md, taken from the page as a reader copies them: the GNU
# parallel ones and the Slurm script run here (the Slurm array's tasks one after the other),
# the Kubernetes Job is parsed and its command run for every index; each must give the
# files of one run of the whole list, and the merged report a line for each of them.
#   cluster_recipes_test.sh PICTAVERT-CLI CLUSTER.MD
set -uo pipefail
cli=$(realpath "$1") page=$(realpath "$2")
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# The code block after "<!-- recipe: NAME -->".
recipe() {
  awk -v name="$1" '$0 == "<!-- recipe: " name " -->" {on=1; next}
    on && /^```/ {if (inside) exit; inside=1; next} on && inside {print}' "$page"
}
for name in parallel-one-host parallel-hosts slurm kubernetes merge; do
  [ -n "$(recipe "$name")" ] || bad "no recipe '$name' in $page"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$(dirname "$cli"):$PATH" HOME="$work"
# Sources: 12 small WBMP files (12 x 3 pixels, rows from the seed), one in a folder with a
# space, one whose name holds a newline, and a file that is not an image.
wbmp() { printf '\0\0\014\003'; printf "\\$(printf %03o $(( $1 * 37 % 256 )))\\000\\$(printf %03o $(( $1 * 11 % 256 )))\\220\\001\\360"; }
mkdir -p "$work/src/scans/box 2"
for i in $(seq 1 10); do wbmp "$i" >"$work/src/scans/p$i.wbmp"; done
wbmp 11 >"$work/src/scans/box 2/q11.wbmp"
wbmp 12 >"$work/src/scans/new"$'\n'"line.wbmp"
printf 'not an image' >"$work/src/scans/notes.wbmp"

# Runs a recipe in a fresh copy of the sources; the folder is printed.
fresh() {
  local dir="$work/$1"
  cp -r "$work/src" "$dir"
  printf '%s' "$dir"
}
# The one-machine run of the same list.
ref=$(fresh ref)
(cd "$ref" && find scans -type f -print0 | sort -z >list &&
  pictavert-cli -q --files-from list --null --shard 1/1 -t png -o converted)
[ "$(ls -q "$ref/converted" | wc -l)" -eq 12 ] || bad "the one-machine run gave $(ls -q "$ref/converted" | wc -l) files"

same_as_ref() {
  diff -r "$ref/converted" "$1/converted" >/dev/null || bad "$2: the outputs differ from the one-machine run"
  local reports=("$1"/reports/report-*.jsonl)
  [ -e "${reports[0]}" ] || { bad "$2: no reports"; return; }
  [ "$(cat "${reports[@]}" | wc -l)" -eq 13 ] || bad "$2: $(cat "${reports[@]}" | wc -l) report lines for 13 files"
}

if command -v parallel >/dev/null; then
  dir=$(fresh parallel-one-host)
  (cd "$dir" && bash -euo pipefail -c "$(recipe parallel-one-host)") >"$work/log" 2>&1
  # parallel's exit status is the number of parts that failed: the one with notes.wbmp.
  [ $? -eq 1 ] || bad "parallel-one-host: $(cat "$work/log")"
  same_as_ref "$dir" parallel-one-host

  dir=$(fresh parallel-hosts)
  echo ":" >"$dir/hosts"
  (cd "$dir" && bash -uo pipefail -c "$(recipe parallel-hosts)") >"$work/log" 2>&1
  [ $? -eq 1 ] || bad "parallel-hosts: $(cat "$work/log")"
  same_as_ref "$dir" parallel-hosts
else
  echo "SKIP: GNU parallel is not installed; its recipes were not run"
fi

dir=$(fresh slurm)
recipe slurm >"$dir/pictavert.sbatch"
bash -n "$dir/pictavert.sbatch" || bad "slurm: the script does not parse"
grep -q "^#SBATCH --array=1-8$" "$dir/pictavert.sbatch" || bad "slurm: no --array=1-8"
(cd "$dir" && find scans -type f -print0 | sort -z >list)
for k in $(seq 1 8); do
  (cd "$dir" && SLURM_ARRAY_TASK_ID=$k SLURM_CPUS_PER_TASK=2 bash pictavert.sbatch) || [ $? -eq 1 ] ||
    bad "slurm: task $k failed"
done
same_as_ref "$dir" slurm

dir=$(fresh kubernetes)
recipe kubernetes >"$dir/job.yaml"
# The list names the files as the pods see them.
find "$dir/scans" -type f -print0 | sort -z >"$dir/list"
# The manifest's fields, and its container's command with /data as this folder. Without
# PyYAML only its shape is checked.
if python3 -c 'import yaml' 2>/dev/null; then
  command=$(python3 - "$dir/job.yaml" "$dir" <<'PY'
import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
body = job["spec"]  # the Job's own fields
assert job["apiVersion"] == "batch/v1" and job["kind"] == "Job", "not a batch/v1 Job"
assert body["completionMode"] == "Indexed", "not an Indexed Job"
c = body["template"]["spec"]["containers"][0]
assert c["command"] == ["/bin/sh", "-c"] and len(c["args"]) == 1, "the command is not sh -c SCRIPT"
n = body["completions"]
assert f'/{n}"' in c["args"][0], f"the shard count is not completions ({n})"
print(c["args"][0].replace("/data", sys.argv[2]))
PY
  ) || bad "kubernetes: the manifest: $command"
  if [ -n "$command" ]; then
    sh -n -c "$command" || bad "kubernetes: the command does not parse"
    for i in $(seq 0 7); do
      JOB_COMPLETION_INDEX=$i sh -c "$command" || bad "kubernetes: index $i failed"
    done
    same_as_ref "$dir" kubernetes
  fi
else
  echo "SKIP: no PyYAML; the Kubernetes Job is only checked for its shape"
  for line in '^apiVersion: batch/v1$' '^kind: Job$' '^  completionMode: Indexed$' '^  completions: 8$' \
              'JOB_COMPLETION_INDEX + 1))/8"'; do
    grep -qE -- "$line" "$dir/job.yaml" || grep -qF -- "$line" "$dir/job.yaml" || bad "kubernetes: no '$line'"
  done
  ! grep -qP '\t' "$dir/job.yaml" || bad "kubernetes: a tab in the YAML"
fi

# The merge, on the Slurm run's reports: one line per file in list order, one failure.
dir="$work/slurm"
out=$(cd "$dir" && bash -euo pipefail -c "$(recipe merge)" 2>&1) || bad "merge: $out"
[ "$out" = "{'converted': 12, 'failed': 1}" ] || bad "merge: counted $out"
python3 -c '
import json, sys
idx = [json.loads(l)["index"] for l in open(sys.argv[1], encoding="utf-8")]
sys.exit(idx != list(range(13)))' "$dir/report.jsonl" || bad "merge: report.jsonl is not in list order"
[ "$(wc -l <"$dir/failed.jsonl")" -eq 1 ] && grep -q 'notes.wbmp' "$dir/failed.jsonl" || bad "merge: failed.jsonl"
# A part missing: the merge says so.
rm "$dir/reports/report-3.jsonl"
(cd "$dir" && bash -euo pipefail -c "$(recipe merge)" >/dev/null 2>&1) && bad "merge: a missing part went unnoticed"

[ $fail -eq 0 ] && echo "cluster recipes: all passed"
exit $fail
