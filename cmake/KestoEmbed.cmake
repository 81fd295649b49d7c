# kesto_embed_files(<target> <name> <symbol> <file> [<symbol> <file>]...)
#
# Puts each file into <target> through the assembler's .incbin: an exported
# read-only byte array <symbol> holding the file followed by one NUL byte, and
# an exported 32-bit <symbol>_len that counts the file's bytes without the NUL.
# The bytes stay in the file's read-only segment, untouched until first read.
enable_language(ASM)

function(kesto_embed_files target name)
  set(args ${ARGN})
  set(body "")
  set(files "")
  while(args)
    list(POP_FRONT args symbol file)
    list(APPEND files ${file})
    string(APPEND body
      "  .section .rodata.${symbol},\"a\"\n"
      "  .global ${symbol}\n  .type ${symbol}, @object\n  .balign 16\n"
      "${symbol}:\n  .incbin \"${file}\"\n  .byte 0\n${symbol}_end:\n"
      "  .size ${symbol}, ${symbol}_end - ${symbol}\n"
      "  .global ${symbol}_len\n  .type ${symbol}_len, @object\n  .balign 4\n"
      "${symbol}_len:\n  .long ${symbol}_end - ${symbol} - 1\n  .size ${symbol}_len, 4\n")
  endwhile()
  string(APPEND body "  .section .note.GNU-stack,\"\",@progbits\n")
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}_${name}.S)
  file(CONFIGURE OUTPUT ${asm} CONTENT "${body}")
  # The compiler's dependency scan does not see .incbin files. The assembler
  # runs without the compiler cache, which would not see them either.
  set_source_files_properties(${asm} PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${files}")
  target_sources(${target} PRIVATE ${asm})
endfunction()
