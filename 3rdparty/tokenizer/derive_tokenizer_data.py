#!/usr/bin/env python3
"""Derives the embedded tokenizer data from the published tables.

  derive_tokenizer_data.py vocab <vocab.json> <out bert_vocab.txt>
  derive_tokenizer_data.py model <tokenizer.json> <out tokenizer.model>

vocab: the word-piece vocabulary, published as a JSON list in marker form
(a leading U+2581 marks a word start), back to one token per line.

model: the prompt tokenizer, published in the JSON form of a BPE model with
ranked merges, as a serialized SentencePiece model. SentencePiece's BPE merges
the adjacent pair whose joined piece has the highest score, so a piece scores
minus the rank of the first merge that makes it. The protobuf wire bytes are
written here directly; the output is the same on every run.

Standard library only: setup runs this before anything else is installed.
"""
import json
import re
import struct
import sys

WORD_START = "\u2581"
VOCAB_KEPT = re.compile(r"^\[(PAD|UNK|CLS|SEP|MASK|unused\d+)\]$")


def derive_vocab(src, dst):
    with open(src, encoding="utf-8") as f:
        tokens = json.load(f)
    lines = []
    for i, token in enumerate(tokens):
        if i == 1 and token == WORD_START:
            lines.append("[unused0]")
        elif VOCAB_KEPT.match(token):
            lines.append(token)
        elif token.startswith(WORD_START):
            lines.append(token[1:])
        else:
            lines.append("##" + token)
    if len(set(lines)) != len(lines) or any(not l or "\n" in l for l in lines):
        sys.exit("derive: the word-piece vocabulary has repeated or empty tokens")
    with open(dst, "wb") as f:
        f.write("".join(l + "\n" for l in lines).encode("utf-8"))


# SentencePiece piece types and model type (sentencepiece_model.proto).
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, BYTE = 1, 2, 3, 4, 6
BPE = 2
SPECIALS = {0: ("<pad>", CONTROL), 1: ("<eos>", CONTROL), 2: ("<bos>", CONTROL), 3: ("<unk>", UNKNOWN)}
USER_DEFINED_IDS = {106: "<start_of_turn>", 107: "<end_of_turn>", 108: "\n"}
TAB_ID = 226  # a literal tab in the JSON where the byte piece <0x09> belongs
BYTE_PIECE = re.compile(r"^<0x[0-9A-F]{2}>$")


def varint(n):
    if n < 0:
        n += 1 << 64
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(num, value):
    return varint(num << 3) + varint(value)


def field_bytes(num, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return varint((num << 3) | 2) + varint(len(data)) + data


def field_float(num, value):
    return varint((num << 3) | 5) + struct.pack("<f", value)


def derive_model(src, dst):
    with open(src, encoding="utf-8") as f:
        doc = json.load(f)
    model = doc["model"]
    if model.get("type") != "BPE" or not model.get("byte_fallback"):
        sys.exit("derive: the prompt tokenizer is not a BPE model with byte fallback")
    vocab = model["vocab"]
    pieces = [None] * len(vocab)
    for piece, i in vocab.items():
        pieces[i] = piece
    if len(pieces) != 256000 or None in pieces:
        sys.exit("derive: the prompt tokenizer does not have 256,000 pieces in id order")

    first_rank = {}
    for rank, merge in enumerate(model["merges"]):
        left, right = merge.split(" ") if isinstance(merge, str) else merge
        joined = left + right
        if joined not in vocab:
            sys.exit("derive: a merge makes a piece outside the vocabulary")
        first_rank.setdefault(joined, rank)

    if pieces[TAB_ID] != "\t":
        sys.exit("derive: id %d is not the tab" % TAB_ID)
    pieces[TAB_ID] = "<0x09>"
    for i, (piece, _) in SPECIALS.items():
        if pieces[i] != piece:
            sys.exit("derive: id %d is not %s" % (i, piece))
    for i, piece in USER_DEFINED_IDS.items():
        if pieces[i] != piece:
            sys.exit("derive: id %d is not %r" % (i, piece))

    out = bytearray()
    byte_pieces = 0
    for i, piece in enumerate(pieces):
        if i in SPECIALS:
            kind = SPECIALS[i][1]
        elif i in USER_DEFINED_IDS:
            kind = USER_DEFINED
        elif BYTE_PIECE.match(piece):
            kind = BYTE
            byte_pieces += 1
        else:
            kind = NORMAL
        score = -float(first_rank[piece]) if piece in first_rank and kind == NORMAL else 0.0
        body = field_bytes(1, piece) + field_float(2, score) + field_varint(3, kind)
        out += field_bytes(1, body)
    if byte_pieces != 256:
        sys.exit("derive: %d byte pieces instead of 256" % byte_pieces)

    trainer = (field_varint(3, BPE) + field_varint(4, len(pieces)) + field_varint(35, 1) +
               field_varint(40, 3) + field_varint(41, 2) + field_varint(42, 1) + field_varint(43, 0) +
               field_bytes(45, "<unk>") + field_bytes(46, "<bos>") + field_bytes(47, "<eos>") +
               field_bytes(48, "<pad>"))
    # Identity: no dummy prefix, white space kept, spaces written as U+2581.
    normalizer = (field_bytes(1, "identity") + field_varint(3, 0) + field_varint(4, 0) +
                  field_varint(5, 1))
    out += field_bytes(2, trainer) + field_bytes(3, normalizer)
    with open(dst, "wb") as f:
        f.write(out)


def main(argv):
    if len(argv) != 4 or argv[1] not in ("vocab", "model"):
        sys.exit(__doc__)
    (derive_vocab if argv[1] == "vocab" else derive_model)(argv[2], argv[3])


if __name__ == "__main__":
    main(sys.argv)
