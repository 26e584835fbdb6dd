#!/usr/bin/env bash
# The agent's memory with a recognizer model, as the desktop shell sees it: for each
# precision the real agent is started on a model folder, POST /ner/prepare loads it, and
# its resident size (VmRSS) and peak (VmHWM) are read once the status is "ready"; then a
# 480-word text is masked (timed, after one warm-up) and the resident size read again.
#
#   apps/agent/bench/anchor/agent_memory.sh MODEL_DIR [PRECISION...]   (default: auto fp32 bf16 int8)
#
# ORV_BUILD_DIR (default build/release) holds the built agent; the thread variables pass
# through (the anchor measures with OMP_NUM_THREADS=8 under taskset). The text is made of
# the model's own vocabulary words (vocab.txt entries 5 to 484), one piece each in the
# anchor's models; it is also the text the agent's load check must find names in
# (ORV_NER_CHECK_TEXTS), since the anchor's models know no Turkish names.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="${ORV_BUILD_DIR:-$root/build/release}"
bin="$build/apps/agent/orv-kasa-core"
model="$(cd "${1:?usage: agent_memory.sh MODEL_DIR [PRECISION...]}" && pwd)"
shift
precisions=("$@")
[ "${#precisions[@]}" -gt 0 ] || precisions=(auto fp32 bf16 int8)
[ -x "$bin" ] || { echo "build the agent first (cmake --build $build)" >&2; exit 1; }

data="$(mktemp -d)"
pid=""
stop() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
trap 'stop; rm -rf "$data"' EXIT

python3 - "$model/vocab.txt" "$data/text.json" <<'PY'
import json, sys
words = [w.strip() for w in open(sys.argv[1], encoding="utf-8")][5:485]
json.dump({"text": " ".join(words)}, open(sys.argv[2], "w"))
open(sys.argv[2][:-5] + ".txt", "w", encoding="utf-8").write(" ".join(words) + "\n")
PY

status_mib() { awk -v k="$2:" '$1 == k { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

printf '%-10s %-10s %12s %12s %14s %12s\n' precision runs "after load" "peak load" "after masking" "480 words"
for p in "${precisions[@]}"; do
  rm -rf "${data:?}/vault" && mkdir -p "$data/vault"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  NER_MODEL_PATH="$model" HF_HUB_OFFLINE=1 ORV_NER_PRECISION="$p" ORV_AGENT_PORT="$port" \
    ORV_NER_CHECK_TEXTS="$data/text.txt" \
    ORV_AGENT_DATA="$data/vault" "$bin" 2>/dev/null &
  pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 200); do curl -sf "$url/health" >/dev/null && break; sleep 0.05; done
  token="$(curl -s "$url/health" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pair_token"])')"
  curl -s -X POST -H 'Content-Type: application/json' -d '{"password":"bellek-olcumu"}' "$url/setup" >/dev/null
  curl -s -X POST -H 'Content-Type: application/json' -H "X-ORV-Pair: $token" -d '{}' "$url/ner/prepare" >/dev/null
  state=""
  for _ in $(seq 1200); do
    status="$(curl -s -H "X-ORV-Pair: $token" "$url/ner/status")"
    state="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["state"])' "$status")"
    [ "$state" = ready ] || [ "$state" = failed ] && break
    sleep 0.1
  done
  [ "$state" = ready ] || { echo "$p: the model did not load ($status)" >&2; stop; continue; }
  runs="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("precision", "?"))' "$status")"
  after_load="$(status_mib "$pid" VmRSS)"
  peak="$(status_mib "$pid" VmHWM)"
  mask() {
    curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' -H "X-ORV-Pair: $token" \
      --data-binary "@$data/text.json" "$url/mask/text"
  }
  mask >/dev/null
  seconds="$(mask)"
  after_mask="$(status_mib "$pid" VmRSS)"
  printf '%-10s %-10s %9s MiB %9s MiB %11s MiB %9.0f ms\n' "$p" "$runs" "$after_load" "$peak" "$after_mask" \
    "$(python3 -c "print($seconds * 1000)")"
  stop
done
