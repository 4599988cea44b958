# Turns the markers of a C++ file compiled to assembly text (-S) into a header
# of #defines that assembly sources include. A marker is
#     .ascii "@@asm_constant NAME HIGH LOW@@"
# with the value's two 32-bit halves as decimal numbers (LOW may print
# negative: it is taken modulo 2^32).
#
# cmake -DINPUT=file.s -DOUTPUT=header.h -P asm_constants.cmake
file(STRINGS ${INPUT} lines REGEX "@@asm_constant ")
set(text "/* Generated from the C++ definitions; do not edit. */\n#pragma once\n\n")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "@@asm_constant ([A-Za-z_][A-Za-z0-9_]*) (-?[0-9]+) (-?[0-9]+)@@")
    message(FATAL_ERROR "${INPUT}: unreadable constant marker: ${line}")
  endif()
  set(name ${CMAKE_MATCH_1})
  math(EXPR value "(${CMAKE_MATCH_2} << 32) + (${CMAKE_MATCH_3} & 0xffffffff)" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND text "#define ${name} ${value}\n")
endforeach()
if(NOT lines)
  message(FATAL_ERROR "${INPUT}: no constant markers")
endif()
# Rewritten only on change, so that the assembly is not rebuilt for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
