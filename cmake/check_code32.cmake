# Checks an object of 32-bit code assembled into the 64-bit image: it runs at
# the load address before the move and in another mode than the rest, so it
# may reach nothing but itself, and only PC-relative. Fails on undefined
# symbols (a call into 64-bit code), section groups (an inline function that
# the link could swap for its 64-bit twin) and any relocation that is not
# PC-relative (an absolute address, wrong where the image runs).
#
# cmake -DREADELF=readelf -DOBJECTS=a.o,b.o -DSTAMP=file -P check_code32.cmake
string(REPLACE "," ";" OBJECTS "${OBJECTS}")
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${READELF} -W --syms --relocs --section-groups ${object}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${object}: readelf failed")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z]+ +[A-Z]+ +[A-Z]+ +UND +([^ ]+)$")
      message(FATAL_ERROR "${object}: 32-bit code reaches outside itself: ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^COMDAT group section")
      message(FATAL_ERROR "${object}: 32-bit code in a section group: ${line}")
    elseif(line MATCHES "^[0-9a-f]+ +[0-9a-f]+ +(R_X86_64_[A-Z0-9_]+)")
      if(NOT CMAKE_MATCH_1 MATCHES "^R_X86_64_(PC32|PLT32)$")
        message(FATAL_ERROR "${object}: 32-bit code needs a ${CMAKE_MATCH_1} relocation: ${line}")
      endif()
    endif()
  endforeach()
endforeach()
file(WRITE ${STAMP} "checked\n")
