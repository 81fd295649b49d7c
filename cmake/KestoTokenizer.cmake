# Tokenizer libraries and data for the engine libraries.
#
# scripts/setup_tokenizer_deps.sh fills .cache/tokenizer: the published CLIP
# merge list, the word-piece vocabulary and the prompt tokenizer's
# SentencePiece model (both derived from published tables, checked by
# sha256), and a static SentencePiece library. The build derives the CLIP
# tables from the merge list and embeds them with the vocabulary and the
# model; the banned-phrase list is the project's own, in
# 3rdparty/tokenizer/data. KESTO_TOKENIZER_DATA_DIR names a folder whose files
# of the same names (bert_vocab.txt, tokenizer.model, banned_words.txt) are
# embedded instead.
include(${CMAKE_CURRENT_LIST_DIR}/KestoEmbed.cmake)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KESTO_TOKENIZER_CACHE "${kesto_SOURCE_DIR}/.cache/tokenizer" CACHE PATH
    "Folder that scripts/setup_tokenizer_deps.sh fills")
set(KESTO_TOKENIZER_DATA_DIR "" CACHE PATH
    "Folder with bert_vocab.txt, tokenizer.model and banned_words.txt to embed instead of the project's data")

set(kesto_clip_merges ${KESTO_TOKENIZER_CACHE}/bpe_simple_vocab_16e6.txt.gz)
set(kesto_spm_source ${KESTO_TOKENIZER_CACHE}/sentencepiece-0.2.0/sentencepiece/src)
set(kesto_spm_library ${KESTO_TOKENIZER_CACHE}/sentencepiece-build/src/libsentencepiece.a)
foreach(needed IN ITEMS ${kesto_clip_merges} ${kesto_spm_library} ${kesto_spm_source}/sentencepiece_processor.h)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/setup.sh")
  endif()
endforeach()

# kesto_tokenizer_data_file(<out> <name> <default file>)
function(kesto_tokenizer_data_file out name default)
  if(KESTO_TOKENIZER_DATA_DIR AND EXISTS ${KESTO_TOKENIZER_DATA_DIR}/${name})
    set(file ${KESTO_TOKENIZER_DATA_DIR}/${name})
  else()
    set(file ${default})
  endif()
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: run scripts/setup.sh")
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()
kesto_tokenizer_data_file(kesto_bert_vocab bert_vocab.txt ${KESTO_TOKENIZER_CACHE}/bert_vocab.txt)
kesto_tokenizer_data_file(kesto_spm_model tokenizer.model ${KESTO_TOKENIZER_CACHE}/gemma_tokenizer.model)
kesto_tokenizer_data_file(kesto_banned_words banned_words.txt
                          ${kesto_SOURCE_DIR}/3rdparty/tokenizer/data/banned_words.txt)

set(kesto_clip_dir ${kesto_BINARY_DIR}/tokenizer_data)
set(kesto_clip_tables
  ${kesto_clip_dir}/clip_bpe_encoder.json
  ${kesto_clip_dir}/clip_merge_ranks.json
  ${kesto_clip_dir}/clip_bytes_to_unicode.json)
add_custom_command(OUTPUT ${kesto_clip_tables}
  COMMAND Python3::Interpreter ${kesto_SOURCE_DIR}/3rdparty/tokenizer/make_clip_tables.py
          ${kesto_clip_merges} ${kesto_clip_dir}
  DEPENDS ${kesto_clip_merges} ${kesto_SOURCE_DIR}/3rdparty/tokenizer/make_clip_tables.py
  COMMENT "Deriving the CLIP tokenizer tables")
add_custom_target(kesto_clip_tables DEPENDS ${kesto_clip_tables})

# kesto_add_banned_words(<target>): both engine libraries carry the list.
function(kesto_add_banned_words target)
  kesto_embed_files(${target} banned_words data_banned_words_txt ${kesto_banned_words})
endfunction()

# kesto_add_tokenizers(<target>): the tokenizers' libraries and data.
function(kesto_add_tokenizers target)
  add_dependencies(${target} kesto_clip_tables)
  kesto_embed_files(${target} tokenizer_data
    data_clip_bpe_encoder_json ${kesto_clip_dir}/clip_bpe_encoder.json
    data_clip_merge_ranks_json ${kesto_clip_dir}/clip_merge_ranks.json
    data_clip_bytes_to_unicode_json ${kesto_clip_dir}/clip_bytes_to_unicode.json
    data_bert_vocab_txt ${kesto_bert_vocab}
    __tokenizer_as_char ${kesto_spm_model})
  target_include_directories(${target} SYSTEM PRIVATE ${kesto_spm_source})
  target_link_libraries(${target} PRIVATE ${kesto_spm_library} protobuf::libprotobuf
                        PkgConfig::RE2 PkgConfig::UTF8PROC)
  # The SentencePiece library stays internal to the engine.
  target_link_options(${target} PRIVATE "LINKER:--exclude-libs,libsentencepiece.a")
endfunction()
