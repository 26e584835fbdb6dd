#!/usr/bin/env bash
# HTTP load on loopback with keep-alive: 8 connections, 10 s per route.
#   GET /health; POST /mask/text with a 2 KB text holding 5 values already in the vault;
#   POST /unmask/tokens with 20 tokens. Prints requests/s and p50/p99 for each.
# Usage: http_load.sh [path/to/orv-kasa-core] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-build/release/apps/agent/orv-kasa-core}
secs=${2:-10}
data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The recognizer installed in the local cache, if any; never a download during the run.
HF_HUB_OFFLINE=${HF_HUB_OFFLINE:-1} ORV_AGENT_PORT=$port ORV_AGENT_DATA=$data "$bin" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
token=$(curl -s "http://127.0.0.1:$port/health" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pair_token"])')
curl -s -X POST -H 'Content-Type: application/json' -d '{"password":"yuk-testi"}' "http://127.0.0.1:$port/setup" >/dev/null

# A 2 KB text with five personal values; masked once so every value is already known.
python3 - "$data/mask.json" "$data/unmask.json" <<'PY'
import json, sys
values = "TC 12345678901, IBAN TR330006100519786457841326, ayse.kaya@ornek.com.tr, 0532 123 45 67, 23456789012"
filler = "Davacı vekili, dava dilekçesinde belirtilen hususları yineleyerek mahkemeden talepte bulunmuştur. "
text = values + " " + filler * 20
text = text[:2048]
json.dump({"text": text}, open(sys.argv[1], "w"))
tokens = ["[TCKN_1]", "[TCKN_2]", "[IBAN_1]", "[EPOSTA_1]", "[TEL_1]"] * 3 + ["[KISI_%d]" % i for i in range(1, 6)]
json.dump({"tokens": tokens}, open(sys.argv[2], "w"))
PY
curl -s -X POST -H 'Content-Type: application/json' -H "X-ORV-Pair: $token" --data-binary @"$data/mask.json" \
  "http://127.0.0.1:$port/mask/text" >/dev/null

run() {
  local name=$1; shift
  local out
  out=$(ORV_PAIR="$token" wrk -t2 -c8 -d"${secs}s" --latency "$@")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-16s %10s req/s   p50 %8s   p99 %8s   non-2xx %s\n' "$name" "$rps" "$p50" "$p99" "${non2xx:-0}"
  echo "$rps" >"$data/$name.rps"
}
run health "http://127.0.0.1:$port/health"
BODY_FILE="$data/mask.json" run mask_text -s "$here/post_json.lua" "http://127.0.0.1:$port/mask/text"
BODY_FILE="$data/unmask.json" run unmask_tokens -s "$here/post_json.lua" "http://127.0.0.1:$port/unmask/tokens"
python3 -c "import sys; h=float(open('$data/health.rps').read()); m=float(open('$data/mask_text.rps').read()); print(f'mask_text / health: {m/h*100:.0f}%')"
