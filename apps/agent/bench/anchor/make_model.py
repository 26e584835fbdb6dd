#!/usr/bin/python3
"""Makes the bert-base-shaped token-classification model that the recognizer anchor
runs on both engines: random weights (BERT's own initialiser, seeded), written once as
a model folder for the agent (config.json, tokenizer_config.json, vocab.txt,
model.safetensors) and once as model.onnx exported from the very same PyTorch module.

    /usr/bin/python3 make_model.py OUT_DIR

Needs Debian's python3-torch. Nothing is written into the repository; the anchor
script passes a cache folder. The encoder here is written out in plain PyTorch (post-
norm BERT layers, exact erf GELU, no attention mask: one unpadded sequence).
"""

import json
import math
import os
import struct
import sys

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


def main():
    out = sys.argv[1]
    agent_dir = os.path.join(out, "model")
    os.makedirs(agent_dir, exist_ok=True)
    torch.manual_seed(20261218)
    model = Bert().eval()
    init_bert(model)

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


if __name__ == "__main__":
    main()
