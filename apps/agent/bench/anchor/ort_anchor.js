// ONNX Runtime's side of the recognizer anchor (run by anchor.sh): the same weights,
// exported to ONNX, on the same piece ids and windows as ner_anchor, FP32, graph
// optimisation "all", batch 1, one window after another like the agent.
//   node ort_anchor.js MODEL_ONNX THREADS [REPS]     prints one JSON line of median ms
'use strict';
const ort = require('onnxruntime-node');

const [modelPath, threadArg, repArg] = process.argv.slice(2);
const threads = Number(threadArg);
const reps = Number(repArg || 7);
const VOCAB = 32000, CLS = 2, SEP = 3, WINDOW = 510, OVERLAP = 128;

function windowsOf(pieces) {
  const ids = [];
  for (let k = 0; k < pieces; ++k) ids.push(5 + (k * 7919) % (VOCAB - 5));
  const out = [];
  for (let begin = 0; ; begin += WINDOW - OVERLAP) {
    const end = Math.min(begin + WINDOW, pieces);
    const w = [CLS, ...ids.slice(begin, end), SEP];
    out.push(new ort.Tensor('int64', BigInt64Array.from(w.map(BigInt)), [1, w.length]));
    if (end === pieces) break;
  }
  return out;
}

async function main() {
  const session = await ort.InferenceSession.create(modelPath, {
    intraOpNumThreads: threads, interOpNumThreads: 1, graphOptimizationLevel: 'all',
    executionMode: 'sequential',
  });
  const result = {};
  for (const pieces of [126, 510, 2200]) {
    const windows = windowsOf(pieces);
    for (const w of windows) await session.run({ input_ids: w });  // warm-up
    const ms = [];
    for (let r = 0; r < reps; ++r) {
      const t0 = process.hrtime.bigint();
      for (const w of windows) await session.run({ input_ids: w });
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    ms.sort((a, b) => a - b);
    result[pieces] = Number(ms[Math.floor(ms.length / 2)].toFixed(2));
  }
  console.log(JSON.stringify(result));
}

main().catch((e) => { console.error(e); process.exit(1); });
