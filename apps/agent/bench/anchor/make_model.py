#!/usr/bin/python3
"""Makes the bert-base-shaped token-classification model that the recognizer anchor
runs on both engines: random weights (BERT's own initialiser, seeded), written once as
a model folder for the agent (config.json, tokenizer_config.json, vocab.txt,
model.safetensors) and once as model.onnx exported from the very same PyTorch module.

    /usr/bin/python3 make_model.py OUT_DIR [--trained]

With --trained the same seeded model is then fine-tuned (every weight) on a synthetic
NER-like task, so that its labels are learned rather than near-ties: each word of the
vocabulary belongs to PER, ORG, LOC or O by a fixed hash of its id, and a word of class
X is B-X after a word of another class and I-X after one of the same class, which the
model can only get right from context. About an hour on 4 threads (1,500 steps, then
the held-out figures; ORV_ANCHOR_TRAIN_THREADS sets the threads); the run saves a
checkpoint into OUT_DIR every few minutes and resumes from it when cut. In 1,500 steps the model learns every word's class with
wide logit margins but not yet the context rule: it says B-X where I-X is due (held-out
FP32 accuracy 0.981 on uniform random texts, 0.872 on entity-run ones). Its labels are
still learned rather than near-ties; more steps, or runs mixed into the uniform texts,
may teach the rule (untried).

Needs Debian's python3-torch. Nothing is written into the repository; the anchor
script passes a cache folder. The encoder here is written out in plain PyTorch (post-
norm BERT layers, exact erf GELU, no attention mask: one unpadded sequence).
"""

import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch

VOCAB, POSITIONS, HIDDEN, HEADS, INTER, LAYERS, TYPES = 32000, 512, 768, 12, 3072, 12, 2
LABELS = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"]
EPS = 1e-12
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]


def vocab_words():
    # Distinct lower-case words of letters only: each is one piece of its own.
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = []
    i = 0
    while len(SPECIAL) + len(words) < VOCAB:
        n, w = i, ""
        while True:
            w += letters[n % 26]
            n //= 26
            if n == 0:
                break
        words.append("w" + w)
        i += 1
    return words


class Layer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.query = torch.nn.Linear(HIDDEN, HIDDEN)
        self.key = torch.nn.Linear(HIDDEN, HIDDEN)
        self.value = torch.nn.Linear(HIDDEN, HIDDEN)
        self.attn_out = torch.nn.Linear(HIDDEN, HIDDEN)
        self.attn_norm = torch.nn.LayerNorm(HIDDEN, eps=EPS)
        self.inter = torch.nn.Linear(HIDDEN, INTER)
        self.out = torch.nn.Linear(INTER, HIDDEN)
        self.out_norm = torch.nn.LayerNorm(HIDDEN, eps=EPS)

    def forward(self, x):
        b, n, _ = x.shape
        d = HIDDEN // HEADS

        def heads(t):
            return t.view(b, n, HEADS, d).transpose(1, 2)

        q, k, v = heads(self.query(x)), heads(self.key(x)), heads(self.value(x))
        p = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1)
        ctx = (p @ v).transpose(1, 2).reshape(b, n, HIDDEN)
        x = self.attn_norm(self.attn_out(ctx) + x)
        h = torch.nn.functional.gelu(self.inter(x))
        return self.out_norm(self.out(h) + x)


class Bert(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.word = torch.nn.Embedding(VOCAB, HIDDEN)
        self.position = torch.nn.Embedding(POSITIONS, HIDDEN)
        self.token_type = torch.nn.Embedding(TYPES, HIDDEN)
        self.embed_norm = torch.nn.LayerNorm(HIDDEN, eps=EPS)
        self.layers = torch.nn.ModuleList([Layer() for _ in range(LAYERS)])
        self.classifier = torch.nn.Linear(HIDDEN, len(LABELS))

    def forward(self, input_ids):
        n = input_ids.shape[1]
        pos = torch.arange(n, dtype=torch.long).unsqueeze(0)
        x = self.word(input_ids) + self.position(pos) + self.token_type.weight[0]
        x = self.embed_norm(x)
        for layer in self.layers:
            x = layer(x)
        return self.classifier(x)


def init_bert(model):
    # BERT's initialiser: normal(0, 0.02) for every matrix and table, zero biases,
    # LayerNorm at identity.
    for m in model.modules():
        if isinstance(m, (torch.nn.Linear, torch.nn.Embedding)):
            m.weight.data.normal_(0.0, 0.02)
        if isinstance(m, torch.nn.Linear):
            m.bias.data.zero_()
        if isinstance(m, torch.nn.LayerNorm):
            m.weight.data.fill_(1.0)
            m.bias.data.zero_()


def named_tensors(model):
    t = {
        "bert.embeddings.word_embeddings.weight": model.word.weight,
        "bert.embeddings.position_embeddings.weight": model.position.weight,
        "bert.embeddings.token_type_embeddings.weight": model.token_type.weight,
        "bert.embeddings.LayerNorm.weight": model.embed_norm.weight,
        "bert.embeddings.LayerNorm.bias": model.embed_norm.bias,
        "classifier.weight": model.classifier.weight,
        "classifier.bias": model.classifier.bias,
    }
    parts = {
        "attention.self.query": "query", "attention.self.key": "key", "attention.self.value": "value",
        "attention.output.dense": "attn_out", "attention.output.LayerNorm": "attn_norm",
        "intermediate.dense": "inter", "output.dense": "out", "output.LayerNorm": "out_norm",
    }
    for i, layer in enumerate(model.layers):
        for name, attr in parts.items():
            m = getattr(layer, attr)
            t[f"bert.encoder.layer.{i}.{name}.weight"] = m.weight
            t[f"bert.encoder.layer.{i}.{name}.bias"] = m.bias
    return t


def write_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, t in tensors.items():
        data = t.detach().contiguous().to(torch.float32).numpy().tobytes()
        header[name] = {"dtype": "F32", "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    head = json.dumps(header, separators=(",", ":")).encode()
    head += b" " * ((8 - len(head) % 8) % 8)
    with open(path + ".tmp", "wb") as f:
        f.write(struct.pack("<Q", len(head)))
        f.write(head)
        for b in blobs:
            f.write(b)
    os.replace(path + ".tmp", path)


# The synthetic task. Word classes: 0 O, 1 PER, 2 ORG, 3 LOC; labels B-X = 2c - 1, I-X = 2c.
CLASS_SHARES = (0.08, 0.06, 0.06)
TRAIN_STEPS = 1500
WARMUP = 100
PIECES_PER_STEP = 2048
LR, EMBED_LR = 1e-4, 1e-3
CHECKPOINT_SECONDS = 300


def word_classes():
    ids = np.arange(VOCAB, dtype=np.uint64)
    u = ((ids * np.uint64(2654435761) + np.uint64(12345)) % np.uint64(2**32)).astype(np.float64) / 2**32
    cls = np.zeros(VOCAB, dtype=np.int64)
    edge = 0.0
    for c, share in enumerate(CLASS_SHARES, start=1):
        cls[(u >= edge) & (u < edge + share)] = c
        edge += share
    cls[: len(SPECIAL)] = -1
    return cls


def labels_of(ids, cls):
    # ids: one text's word ids (no [CLS]/[SEP]); a word's label depends on its own class
    # and on the previous word's.
    c = cls[ids]
    prev = np.concatenate(([-1], c[:-1]))
    return np.where(c == 0, 0, 2 * c - 1 + (prev == c))


def uniform_text(rng, n):
    return rng.integers(len(SPECIAL), VOCAB, n)


def run_text(rng, n, by_class):
    # Runs of one to four entity words of one class between runs of one to five O words:
    # I- labels are common here, rare in uniform texts.
    out = []
    while len(out) < n:
        if rng.random() < 0.4:
            c = 1 + rng.choice(3, p=np.array(CLASS_SHARES) / sum(CLASS_SHARES))
            k = int(rng.integers(1, 5))
        else:
            c, k = 0, int(rng.integers(1, 6))
        out.extend(rng.choice(by_class[c], k))
    return np.array(out[:n], dtype=np.int64)


def batch(rng, cls, by_class):
    # Lengths spread over 8..510 words, long ones favoured so that every position up to
    # 512 is trained often; one length per batch (the encoder takes no padding mask).
    n = int(rng.integers(8, 511)) if rng.random() < 0.5 else int(rng.integers(384, 511))
    rows = max(1, PIECES_PER_STEP // (n + 2))
    ids = np.empty((rows, n + 2), dtype=np.int64)
    labels = np.full((rows, n + 2), -100, dtype=np.int64)
    for r in range(rows):
        words = uniform_text(rng, n) if rng.random() < 0.5 else run_text(rng, n, by_class)
        ids[r, 0], ids[r, 1:-1], ids[r, -1] = 2, words, 3
        labels[r, 1:-1] = labels_of(words, cls)
    return torch.from_numpy(ids), torch.from_numpy(labels)


def evaluate(model, cls, by_class, texts, seed, runs=False, autocast=False):
    # Per-piece accuracy on fresh texts whose lengths are spread evenly over 1..510,
    # with the share on texts of 400 words or more apart.
    rng = np.random.default_rng(seed)
    hit = total = hit_long = total_long = hit_ent = total_ent = 0
    model.eval()
    with torch.no_grad(), torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
        for i in range(texts):
            n = 1 + (i * 509) // max(1, texts - 1)
            words = run_text(rng, n, by_class) if runs else uniform_text(rng, n)
            ids = torch.from_numpy(np.concatenate(([2], words, [3]))).unsqueeze(0)
            pred = model(ids)[0, 1:-1].float().argmax(-1).numpy()
            gold = labels_of(words, cls)
            ok = int((pred == gold).sum())
            hit, total = hit + ok, total + n
            hit_ent, total_ent = hit_ent + int(((pred == gold) & (gold != 0)).sum()), total_ent + int((gold != 0).sum())
            if n >= 400:
                hit_long, total_long = hit_long + ok, total_long + n
    model.train()
    return hit / total, hit_long / max(1, total_long), hit_ent / max(1, total_ent), total


def train(model, out):
    torch.set_num_threads(int(os.environ.get("ORV_ANCHOR_TRAIN_THREADS", "4")))
    cls = word_classes()
    by_class = [np.flatnonzero(cls == c) for c in range(4)]
    embed = [model.word.weight]
    decay = [p for n, p in model.named_parameters() if p.dim() == 2 and n != "word.weight"]
    rest = [p for p in model.parameters() if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": embed, "lr": EMBED_LR, "weight_decay": 0.01},
                             {"params": decay, "lr": LR, "weight_decay": 0.01},
                             {"params": rest, "lr": LR, "weight_decay": 0.0}])
    base = [g["lr"] for g in opt.param_groups]
    rng = np.random.default_rng(1218)
    step, elapsed = 0, 0.0
    ckpt = os.path.join(out, "train-checkpoint.pt")
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        rng.bit_generator.state = state["rng"]
        step, elapsed = state["step"], state["elapsed"]
        print(f"resuming at step {step}", flush=True)
    model.train()
    start, saved = time.time() - elapsed, time.time()
    loss_sum = acc_sum = 0.0
    while step < TRAIN_STEPS:
        scale = min((step + 1) / WARMUP, (TRAIN_STEPS - step) / (TRAIN_STEPS - WARMUP))
        for g, lr in zip(opt.param_groups, base):
            g["lr"] = lr * scale
        ids, labels = batch(rng, cls, by_class)
        # bf16 products with FP32 master weights, as fine-tuning is usually run; the
        # held-out figures below are measured in FP32.
        with torch.autocast("cpu", dtype=torch.bfloat16):
            logits = model(ids)
        logits = logits.float().reshape(-1, len(LABELS))
        flat = labels.reshape(-1)
        loss = torch.nn.functional.cross_entropy(logits, flat, ignore_index=-100)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        mask = flat != -100
        loss_sum += loss.item()
        acc_sum += (logits.argmax(-1)[mask] == flat[mask]).float().mean().item()
        if step % 20 == 0:
            print(f"step {step}/{TRAIN_STEPS}  {time.time() - start:.0f} s  loss {loss_sum / 20:.4f}  "
                  f"train accuracy {acc_sum / 20:.4f}", flush=True)
            loss_sum = acc_sum = 0.0
        if step % 200 == 0:
            acc, _, ent, _ = evaluate(model, cls, by_class, 16, 99, autocast=True)
            print(f"step {step}: held-out (16 uniform texts, bf16) accuracy {acc:.4f}, on entity pieces {ent:.4f}",
                  flush=True)
        if time.time() - saved > CHECKPOINT_SECONDS or step == TRAIN_STEPS:
            torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "rng": rng.bit_generator.state,
                        "step": step, "elapsed": time.time() - start}, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
            saved = time.time()
    print(f"trained {TRAIN_STEPS} steps in {time.time() - start:.0f} s", flush=True)
    for runs, what in ((False, "uniform random"), (True, "entity-run")):
        acc, long_acc, ent, pieces = evaluate(model, cls, by_class, 256, 4242, runs=runs)
        print(f"held-out FP32 per-piece accuracy on 256 fresh {what} texts of 1..510 words ({pieces} pieces): "
              f"{acc:.5f}; texts of 400+ words {long_acc:.5f}; entity pieces {ent:.5f}", flush=True)


def main():
    args = [a for a in sys.argv[1:] if a != "--trained"]
    trained = len(args) != len(sys.argv) - 1
    if len(args) != 1:
        sys.exit("usage: make_model.py OUT_DIR [--trained]")
    out = args[0]
    agent_dir = os.path.join(out, "model")
    os.makedirs(agent_dir, exist_ok=True)
    torch.manual_seed(20261218)
    model = Bert().eval()
    init_bert(model)
    if trained:
        train(model, out)
        model.eval()

    config = {
        "architectures": ["BertForTokenClassification"], "model_type": "bert", "hidden_act": "gelu",
        "hidden_size": HIDDEN, "num_attention_heads": HEADS, "num_hidden_layers": LAYERS,
        "intermediate_size": INTER, "max_position_embeddings": POSITIONS, "type_vocab_size": TYPES,
        "vocab_size": VOCAB, "layer_norm_eps": EPS, "position_embedding_type": "absolute",
        "id2label": {str(i): l for i, l in enumerate(LABELS)}, "label2id": {l: i for i, l in enumerate(LABELS)},
    }
    with open(os.path.join(agent_dir, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(agent_dir, "tokenizer_config.json"), "w") as f:
        json.dump({"do_lower_case": True, "model_max_length": 512, "tokenizer_class": "BertTokenizer"}, f)
    with open(os.path.join(agent_dir, "vocab.txt"), "w") as f:
        f.write("\n".join(SPECIAL + vocab_words()) + "\n")
    write_safetensors(os.path.join(agent_dir, "model.safetensors"), named_tensors(model))

    ids = torch.randint(len(SPECIAL), VOCAB, (1, 128))
    with torch.no_grad():
        torch.onnx.export(model, (ids,), os.path.join(out, "model.onnx.tmp"), input_names=["input_ids"],
                          output_names=["logits"], dynamic_axes={"input_ids": {1: "n"}, "logits": {1: "n"}},
                          opset_version=14, do_constant_folding=True)
    os.replace(os.path.join(out, "model.onnx.tmp"), os.path.join(out, "model.onnx"))
    if trained:
        os.remove(os.path.join(out, "train-checkpoint.pt"))


if __name__ == "__main__":
    main()
