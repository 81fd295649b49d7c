#!/usr/bin/env python3
"""Derives the CLIP tokenizer's three JSON tables from the published merge list.

usage: make_clip_tables.py <bpe_simple_vocab_16e6.txt.gz> <out_dir>

Writes clip_bpe_encoder.json (symbol -> id), clip_merge_ranks.json
(left U+0001 right -> rank) and clip_bytes_to_unicode.json (byte -> character).
"""
import gzip
import json
import os
import sys

MERGE_COUNT = 49152 - 256 - 2  # the merges the CLIP vocabulary uses


def byte_characters():
    """(byte, character) in table order: printable bytes first, then the rest."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    others = [b for b in range(256) if b not in set(printable)]
    pairs = [(b, chr(b)) for b in printable]
    pairs += [(b, chr(256 + n)) for n, b in enumerate(others)]
    return pairs


def dump(path, obj):
    text = json.dumps(obj, ensure_ascii=False, separators=(",", ":"))
    with open(path + ".part", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.replace(path + ".part", path)


def main():
    src, out = sys.argv[1], sys.argv[2]
    with gzip.open(src, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    merges = [tuple(line.split()) for line in lines[1:MERGE_COUNT + 1]]
    if len(merges) != MERGE_COUNT or any(len(m) != 2 for m in merges):
        sys.exit("make_clip_tables: unexpected merge list")

    chars = byte_characters()
    tokens = [c for _, c in chars] + [c + "</w>" for _, c in chars]
    tokens += [a + b for a, b in merges]
    tokens += ["<|startoftext|>", "<|endoftext|>"]
    encoder = {}
    for i, t in enumerate(tokens):
        encoder.setdefault(t, i)
    if len(encoder) != len(tokens):
        sys.exit("make_clip_tables: repeated symbol in the token table")

    os.makedirs(out, exist_ok=True)
    dump(os.path.join(out, "clip_bpe_encoder.json"), encoder)
    dump(os.path.join(out, "clip_merge_ranks.json"), {a + "\u0001" + b: r for r, (a, b) in enumerate(merges)})
    dump(os.path.join(out, "clip_bytes_to_unicode.json"), {str(b): c for b, c in chars})


if __name__ == "__main__":
    main()
