#!/usr/bin/env bash
# The recognizer anchor: the agent's recognizer and ONNX Runtime FP32 on the same
# bert-base-shaped random weights, measured in one run, on 128 and 512 positions and on
# a six-window text, at 1 and 8 threads, for every precision path of the agent. Prints
# medians over the rounds and the ratio ONNX Runtime ms / agent ms (above 1: the agent
# is faster).
#
#   apps/agent/bench/anchor/anchor.sh [ROUNDS]
#
# Environment: ORV_ANCHOR_CACHE (default ~/.cache/orv-ner-anchor) holds the generated
# model and onnxruntime-node; ORV_BUILD_DIR (default build/release) the built ner_anchor;
# ORV_ANCHOR_PRECISIONS (default "auto fp32 bf16 int8"); ORV_ANCHOR_KERNELS, when set, a list
# of kernel families to run each precision on ("avx512 avx2 avx sse41": rows "fp32/avx2",
# ...; the portable family's builds, avx, sse41 and generic, run fp32 only), to measure on a wider CPU
# what a narrower one runs (ONNX Runtime still picks its own); ORV_ANCHOR_MODEL=random (default) or
# trained: the weights to run, the trained ones fine-tuned on a synthetic NER-like task
# (made once into "$cache/trained", about an hour on 4 threads; timing depends on the
# shapes only; the argmax agreement check wants labels that were learned). Needs
# python3-torch (Debian) once, to make the model, and npm. The reduced precisions run
# guarded (their windows near a tie again in FP32) unless ORV_NER_GUARD=off is set, which
# passes through; the summary gives the share of windows run again. Other variables pass
# through to both engines. The thread count goes to the agent as OPENBLAS_NUM_THREADS and
# OMP_NUM_THREADS, which its work pool reads.
#
# Memory: per precision, the agent process's resident size after the load, its peak
# during the load and its resident size after the runs (medians over the rounds).
# The busy row: after the rounds, both engines again at 8 threads, the agent in its
# default precision, each beside ORV_ANCHOR_BUSY (default 8, 0: none) spinning processes
# that share its CPUs (started by this script, so they inherit its affinity: run the
# script under taskset to pin all of them), each bounded to ORV_ANCHOR_BUSY_SECONDS
# (default 600) and stopped when the row is done.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
cache="${ORV_ANCHOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orv-ner-anchor}"
build="${ORV_BUILD_DIR:-$root/build/release}"
rounds="${1:-3}"
precisions="${ORV_ANCHOR_PRECISIONS:-auto fp32 bf16 int8}"
busy="${ORV_ANCHOR_BUSY:-8}"
busy_seconds="${ORV_ANCHOR_BUSY_SECONDS:-600}"
kernels="${ORV_ANCHOR_KERNELS:-}"
anchor_bin="$build/apps/agent/bench/ner_anchor"

[ -x "$anchor_bin" ] || { echo "build ner_anchor first (cmake --build $build --target ner_anchor)" >&2; exit 1; }
case "${ORV_ANCHOR_MODEL:-random}" in
  random) models="$cache" make=() ;;
  trained) models="$cache/trained" make=(--trained) ;;
  *) echo "ORV_ANCHOR_MODEL is random or trained" >&2; exit 2 ;;
esac
mkdir -p "$models"
if [ ! -f "$models/model.onnx" ] || [ ! -f "$models/model/model.safetensors" ]; then
  echo "making the bert-base-shaped ${ORV_ANCHOR_MODEL:-random} model in $models" >&2
  /usr/bin/python3 "$here/make_model.py" "$models" "${make[@]}"
fi
if [ ! -d "$cache/ort/node_modules/onnxruntime-node" ]; then
  mkdir -p "$cache/ort"
  [ -f "$cache/ort/package.json" ] || echo '{"private": true}' > "$cache/ort/package.json"
  (cd "$cache/ort" && ONNXRUNTIME_NODE_INSTALL_CUDA=skip npm install --no-audit --no-fund --loglevel=error \
     onnxruntime-node@1.31.1 >&2)
fi

results="$(mktemp)"
spinners=()
stop_spinners() {
  [ "${#spinners[@]}" -eq 0 ] || kill "${spinners[@]}" 2>/dev/null || true
  spinners=()
}
trap 'stop_spinners; rm -f "$results"' EXIT
for round in $(seq "$rounds"); do
  for threads in 1 8; do
    for k in ${kernels:-default}; do
      for p in $precisions; do
        label="$p" family=()
        if [ "$k" != default ]; then
          label="$p/$k" family=("ORV_NER_KERNELS=$k")
          case "$k" in
            avx|sse41|generic) [ "$p" != fp32 ] && continue ;;
            avx2) [ "$p" = bf16 ] && continue ;;  # no bf16 products: it would run FP32 again
          esac
        fi
        line="$(env "${family[@]}" OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads ORV_NER_PRECISION=$p \
                "$anchor_bin" "$models/model" --reps 5)"
        echo "agent $label $threads $line" >> "$results"
        echo "round $round: agent $label, $threads thread(s): $line" >&2
      done
    done
    line="$(NODE_PATH="$cache/ort/node_modules" node "$here/ort_anchor.js" "$models/model.onnx" "$threads" 5)"
    echo "ort fp32 $threads $line" >> "$results"
    echo "round $round: onnxruntime fp32, $threads thread(s): $line" >&2
  done
done

concurrency="$(OMP_NUM_THREADS=8 OPENBLAS_NUM_THREADS=8 ORV_NER_PRECISION=fp32 "$anchor_bin" "$models/model" \
               --concurrency 3)"

if [ "$busy" -gt 0 ]; then
  # Bounded spinners: each stops by itself after busy_seconds, and all at this row's end.
  for _ in $(seq "$busy"); do
    ( end=$((SECONDS + busy_seconds)); while [ "$SECONDS" -lt "$end" ]; do :; done ) &
    spinners+=("$!")
  done
  for round in $(seq "$rounds"); do
    line="$(env -u ORV_NER_PRECISION OMP_NUM_THREADS=8 OPENBLAS_NUM_THREADS=8 "$anchor_bin" "$models/model" --reps 5)"
    echo "busy agent 8 $line" >> "$results"
    echo "round $round beside $busy spinners: agent default, 8 threads: $line" >&2
    line="$(NODE_PATH="$cache/ort/node_modules" node "$here/ort_anchor.js" "$models/model.onnx" 8 5)"
    echo "busy ort 8 $line" >> "$results"
    echo "round $round beside $busy spinners: onnxruntime fp32, 8 threads: $line" >&2
  done
  stop_spinners
fi

/usr/bin/python3 - "$results" "$rounds" <<'PY'
import json, statistics, sys
rows, busy = {}, {}
for line in open(sys.argv[1]):
    engine, precision, threads, payload = line.split(" ", 3)
    if engine == "busy":
        busy.setdefault(precision, []).append(json.loads(payload))
        continue
    rows.setdefault((engine, precision, int(threads)), []).append(json.loads(payload))
sizes = [("126", "128"), ("510", "512"), ("2200", "six windows")]
med = {k: {s: statistics.median(r[s] for r in v) for s, _ in sizes} for k, v in rows.items()}
print(f"medians of {sys.argv[2]} rounds (5 timed runs each), ms; ratio = ONNX Runtime / agent")
print(f"{'engine':<22}{'threads':>8}" + "".join(f"{n:>14}" for _, n in sizes) + "   ratios")
for threads in (1, 8):
    ort = med.get(("ort", "fp32", threads))
    for (engine, precision, t), m in sorted(med.items()):
        if t != threads:
            continue
        name = "onnxruntime fp32" if engine == "ort" else f"agent {precision}"
        ratios = "" if engine == "ort" or ort is None else "   " + " / ".join(f"{ort[s] / m[s]:.2f}" for s, _ in sizes)
        print(f"{name:<22}{threads:>8}" + "".join(f"{m[s]:>14.1f}" for s, _ in sizes) + ratios)
if busy.get("agent") and busy.get("ort"):
    b = {e: {s: statistics.median(r[s] for r in v) for s, _ in sizes} for e, v in busy.items()}
    name = f"agent {busy['agent'][0].get('precision', 'default')}"
    print(f"beside spinning processes (8 threads, both engines, every round: "
          + "; ".join(" / ".join(f"{o[s] / a[s]:.2f}" for s, _ in sizes)
                      for a, o in zip(busy["agent"], busy["ort"])) + ")")
    print(f"{'onnxruntime fp32':<22}{8:>8}" + "".join(f"{b['ort'][s]:>14.1f}" for s, _ in sizes))
    print(f"{name:<22}{8:>8}" + "".join(f"{b['agent'][s]:>14.1f}" for s, _ in sizes) + "   " +
          " / ".join(f"{b['ort'][s] / b['agent'][s]:.2f}" for s, _ in sizes))
def med(v, key):
    return statistics.median(r.get(key, 0) for r in v)
for (engine, precision, t), v in sorted(rows.items()):
    if engine == "agent" and t == 8:
        print(f"agent {precision} (runs {v[0].get('precision', precision)}): process resident after load "
              f"{med(v, 'rss_after_load_mib'):.0f} MiB, peak during load {med(v, 'peak_load_mib'):.0f} MiB, "
              f"after the runs {med(v, 'rss_after_runs_mib'):.0f} MiB (packed weights {med(v, 'packed_mib'):.0f} MiB), "
              f"windows run again in FP32 by the guard {100 * med(v, 'rerun_share'):.1f} %, "
              f"run in FP32 alone {100 * med(v, 'fp32_first_share'):.1f} %")
PY
echo "concurrency (8 threads, fp32, medians of 3): $concurrency"
