#!/usr/bin/env bash
# Trains the project's small SentencePiece model (tokenizer.model) with the
# trainer of the SentencePiece source tree that scripts/setup_tokenizer_deps.sh
# unpacks (build its spm_train target first). The corpus is the project's
# word-piece vocabulary and README, so the model is small and reproducible.
# Ids: 0 <pad>, 1 <eos>, 2 <bos>, 3 <unk>, 4-105 reserved, 106 <start_of_turn>,
# 107 <end_of_turn>, 108 line feed; BPE with byte fallback, identity
# normaliser, no dummy prefix, white space kept.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
spm_train="${SPM_TRAIN:-$root/.cache/tokenizer/sentencepiece-build/src/spm_train}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

{
  grep -v '^\[' "$here/bert_vocab.txt" | grep -v '^##' | paste -sd ' ' -
  grep -v '^\s*$' "$root/README.md"
} > "$work/corpus.txt"

reserved=""
for i in $(seq 0 101); do reserved+="<unused$i>,"; done
"$spm_train" --input="$work/corpus.txt" --model_prefix="$work/tokenizer" \
  --model_type=bpe --vocab_size=1000 --hard_vocab_limit=false --byte_fallback=true \
  --normalization_rule_name=identity --add_dummy_prefix=false --remove_extra_whitespaces=false \
  --allow_whitespace_only_pieces=true --split_digits=true --character_coverage=1.0 \
  --pad_id=0 --eos_id=1 --bos_id=2 --unk_id=3 \
  --pad_piece='<pad>' --eos_piece='<eos>' --bos_piece='<bos>' --unk_piece='<unk>' \
  --user_defined_symbols="${reserved}<start_of_turn>,<end_of_turn>,"$'\n' \
  --num_threads=1 --minloglevel=1
cp "$work/tokenizer.model" "$here/tokenizer.model"
