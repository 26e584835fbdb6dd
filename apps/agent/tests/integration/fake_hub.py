#!/usr/bin/env python3
"""A model hub on loopback for the recognizer's fetch tests.

Serves the tiny fixture model the way the hub answers its own client:
  HEAD/GET /<org>/<name>/resolve/<revision>/<file>
      X-Repo-Commit, ETag (git blob id) and Content-Length for small files;
      weight files (those given by --weights) answer 302 to /cdn/<sha256> on another host
      name (localhost instead of 127.0.0.1), with X-Linked-Etag (the SHA-256) and
      X-Linked-Size; a file the repository lacks answers 404 (X-Error-Code).
  GET /cdn/<sha256>   the large file, with range requests (206).
Repositories:
  orv-test/tiny-turkish-ner      config, tokenizer config, vocab, model.safetensors
  orv-test/tiny-turkish-ner-pt   the same text files, special_tokens_map.json and
                                 pytorch_model.bin only (no model.safetensors)
  orv-test/tiny-turkish-ner-evil as -pt, but the checkpoint's pickle calls a function
  orv-test/only-<NAME>           the text files and the weight file NAME, for each --weights
The weight formats come from the agent's own list (fake_hub.h passes every one):
  --weights NAME=PATH  a weight file name and the fixture served under it (repeated)
Behaviour flags:
  --port P           listen on P (default: any free port)
  --down-file F      while the file F exists every request answers 503
  --token T          every hub request needs "Authorization: Bearer T" (else 401)
  --drop-after N     the first CDN answer closes the connection after N body bytes
  --drop-every N     every CDN answer closes the connection after N body bytes
  --bad-checksum     the CDN serves the large files with one byte changed
  --delay S          the CDN sleeps S seconds before each 4 KiB it sends
  --trickle S        the CDN sends one byte every S seconds
  --no-linked-size   large files are announced without X-Linked-Size
  --no-linked-etag   large files are announced without X-Linked-Etag (their SHA-256)
  --announce-size N  large files are announced with X-Linked-Size N (whatever they hold)
Requests may come in absolute form (through a proxy). Each request is appended to
--log as one JSON line: method, host, path, range, whether it carried a token.
Prints the port on the first line of standard output, then serves until killed.
"""

import argparse
import hashlib
import http.server
import io
import json
import os
import socket
import threading
import time
import urllib.parse
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "ner")
COMMIT = "5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ffee"


def load_repos(weights):
    ref = json.load(open(os.path.join(FIXTURES, "reference.json"), encoding="utf-8"))
    snap = os.path.join(FIXTURES, ref["snapshot"])
    text = {n: open(os.path.join(snap, n), "rb").read()
            for n in ("config.json", "tokenizer_config.json", "vocab.txt")}
    st = dict(text)
    st["model.safetensors"] = open(os.path.join(snap, "model.safetensors"), "rb").read()
    pt = dict(text)
    pt["special_tokens_map.json"] = json.dumps(
        {"unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]",
         "mask_token": "[MASK]"}).encode()
    pt["pytorch_model.bin"] = open(os.path.join(FIXTURES, "pytorch", "pytorch_model.bin"), "rb").read()
    evil = dict(pt)
    evil["pytorch_model.bin"] = with_hostile_pickle(pt["pytorch_model.bin"])
    repos = {"orv-test/tiny-turkish-ner": st, "orv-test/tiny-turkish-ner-pt": pt,
             "orv-test/tiny-turkish-ner-evil": evil}
    for name, path in weights:
        repos["orv-test/only-" + name] = dict(text, **{name: open(path, "rb").read()})
    return repos


def with_hostile_pickle(checkpoint):
    """The checkpoint with its data.pkl replaced by a pickle that calls os.system."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(checkpoint)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename.endswith("/data.pkl"):
                data = b"\x80\x02cposix\nsystem\nX\x04\x00\x00\x00trueq\x00\x85q\x01Rq\x02."
            dst.writestr(info.filename, data)
    return out.getvalue()


class Hub(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", args.port), Handler)
        self.args = args
        self.weights = [w.split("=", 1) for w in args.weights]
        self.repos = load_repos(self.weights)
        self.blobs = {}
        for files in self.repos.values():
            for name, data in files.items():
                if self.is_large(name):
                    self.blobs[hashlib.sha256(data).hexdigest()] = data
        self.lock = threading.Lock()
        self.cdn_answers = 0

    def is_large(self, name):
        """Weight files are served as the hub serves large files: from its CDN, linked by SHA-256."""
        return any(name == n for n, _ in self.weights)

    def handle_error(self, request, client_address):
        pass  # a client that gives up mid-answer (as the agent does with a trickle) is expected


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, path, status):
        entry = {"method": self.command, "host": self.headers.get("Host", ""), "path": path,
                 "range": self.headers.get("Range"), "token": "Authorization" in self.headers,
                 "absolute": self.path.startswith("http"), "status": status}
        if self.server.args.log:
            with self.server.lock, open(self.server.args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, status, headers=(), body=b"", send_body=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if not any(k.lower() == "content-length" for k, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body and body:
            self.wfile.write(body)

    def do_HEAD(self):
        self.route(send_body=False)

    def do_GET(self):
        self.route(send_body=True)

    def route(self, send_body):
        path = urllib.parse.urlsplit(self.path).path if self.path.startswith("http") else self.path
        path = urllib.parse.unquote(path)
        down = self.server.args.down_file
        if down and os.path.exists(down):
            self.record(path, 503)
            return self.answer(503, [], b'{"error":"down"}', send_body)
        if path.startswith("/cdn/"):
            return self.cdn(path, path[len("/cdn/"):], send_body)
        parts = path.strip("/").split("/")
        if len(parts) != 5 or parts[2] != "resolve":
            self.record(path, 404)
            return self.answer(404, [("X-Error-Code", "RepoNotFound")], b'{"error":"not found"}', send_body)
        repo, revision, name = parts[0] + "/" + parts[1], parts[3], parts[4]
        token = self.server.args.token
        if token and self.headers.get("Authorization") != "Bearer " + token:
            self.record(path, 401)
            return self.answer(401, [], b'{"error":"token"}', send_body)
        files = self.server.repos.get(repo)
        if files is None or revision not in ("main", COMMIT):
            self.record(path, 404)
            return self.answer(404, [("X-Error-Code", "RepoNotFound")], b'{"error":"repo"}', send_body)
        if name not in files:
            self.record(path, 404)
            return self.answer(404, [("X-Error-Code", "EntryNotFound"), ("X-Repo-Commit", COMMIT)],
                               b'{"error":"entry"}', send_body)
        data = files[name]
        if self.server.is_large(name):
            sha = hashlib.sha256(data).hexdigest()
            port = self.server.server_address[1]
            self.record(path, 302)
            args = self.server.args
            headers = [("Location", "http://localhost:%d/cdn/%s" % (port, sha)), ("X-Repo-Commit", COMMIT),
                       ("ETag", '"%s"' % ("0" * 40))]
            if not args.no_linked_etag:
                headers.append(("X-Linked-Etag", '"%s"' % sha))
            if not args.no_linked_size:
                size = args.announce_size if args.announce_size is not None else len(data)
                headers.append(("X-Linked-Size", str(size)))
            return self.answer(302, headers, b"", send_body)
        git_id = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
        self.record(path, 200)
        self.answer(200, [("X-Repo-Commit", COMMIT), ("ETag", '"%s"' % git_id),
                          ("Content-Type", "application/octet-stream")], data, send_body)

    def cdn(self, path, sha, send_body):
        data = self.server.blobs.get(sha)
        if data is None:
            self.record(path, 404)
            return self.answer(404, [], b"", send_body)
        args = self.server.args
        if args.bad_checksum:
            data = data[:100] + bytes([data[100] ^ 0xFF]) + data[101:]
        start = 0
        status = 200
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[len("bytes="):-1])
            if start >= len(data):
                self.record(path, 416)
                return self.answer(416, [("Content-Range", "bytes */%d" % len(data))], b"", send_body)
            status = 206
        self.record(path, status)
        body = data[start:]
        headers = [("Content-Length", str(len(body))), ("Accept-Ranges", "bytes")]
        if status == 206:
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data))))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if not send_body:
            return
        with self.server.lock:
            self.server.cdn_answers += 1
            first = self.server.cdn_answers == 1
        cut = None
        if args.drop_every is not None:
            cut = args.drop_every
        elif args.drop_after is not None and first:
            cut = args.drop_after
        sent = 0
        while sent < len(body):
            if args.delay:
                time.sleep(args.delay)
            if args.trickle:
                time.sleep(args.trickle)
                chunk = body[sent:sent + 1]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += 1
                continue
            chunk = body[sent:sent + 4096]
            if cut is not None and sent + len(chunk) > cut:
                self.wfile.write(chunk[:cut - sent])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            self.wfile.write(chunk)
            sent += len(chunk)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log")
    p.add_argument("--weights", action="append", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--down-file")
    p.add_argument("--token")
    p.add_argument("--drop-after", type=int)
    p.add_argument("--drop-every", type=int)
    p.add_argument("--bad-checksum", action="store_true")
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--trickle", type=float, default=0.0)
    p.add_argument("--no-linked-size", action="store_true")
    p.add_argument("--no-linked-etag", action="store_true")
    p.add_argument("--announce-size", type=int)
    args = p.parse_args()
    hub = Hub(args)
    print(hub.server_address[1], flush=True)
    hub.serve_forever()


if __name__ == "__main__":
    main()
