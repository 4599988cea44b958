# Building module files.
#
#   zk_module(<name> SOURCES <src>... [SIGN ON|OFF] [DEPENDS <module>...]
#             [INCLUDES <dir>...] [DEFINES <def>...])
#
# Compiles the sources freestanding (position independent, no red zone, no
# SSE, no exceptions or RTTI) against host/include, links them into one
# relocatable object, lets modfinal add the module information (depends,
# retpoline, intree, name, vermagic), the import table and the export table,
# and, with SIGN ON, appends a signature made by openssl cms. The result is
# ${ZK_MODULE_DIR}/<name>.ko, built by target module_<name>; DEPENDS names
# other modules (built first). All module files: target zk_modules.
#
#   zk_module_linked(<target> <name>)
#
# Compiles the module's sources into a hosted target (a unit test) that links
# the host library directly, with ZK_MODULE_LINKED defined.
# Directory guard: the variables below must be set in every directory scope that calls zk_module.
include_guard(DIRECTORY)

set(ZK_MODULE_DIR ${CMAKE_BINARY_DIR}/modules CACHE INTERNAL "")
set(ZK_SYMBOL_MANIFEST ${ZK_TOP}/host/symbols.manifest CACHE INTERNAL "")
set(ZK_MODULE_VERMAGIC "zarku-1.0 SMP mod_unload modversions" CACHE STRING
  "Version magic of the host the modules are built for")
set(ZK_MODULE_SIGN_KEY "" CACHE FILEPATH "PEM private key that signs modules (empty: throw-away key)")
set(ZK_MODULE_SIGN_CERT "" CACHE FILEPATH "PEM certificate of ZK_MODULE_SIGN_KEY")

find_program(ZK_OPENSSL openssl REQUIRED)

if(ZK_MODULE_SIGN_KEY STREQUAL "")
  # A key for this build directory only, made once at configure time.
  set(zk_key_dir ${CMAKE_BINARY_DIR}/module-signing)
  set(ZK_SIGN_KEY_FILE ${zk_key_dir}/signing_key.pem CACHE INTERNAL "")
  set(ZK_SIGN_CERT_FILE ${zk_key_dir}/signing_cert.pem CACHE INTERNAL "")
  if(NOT EXISTS ${ZK_SIGN_KEY_FILE} OR NOT EXISTS ${ZK_SIGN_CERT_FILE})
    file(MAKE_DIRECTORY ${zk_key_dir})
    execute_process(
      COMMAND ${ZK_OPENSSL} req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 36500
        -subj "/O=Zarku build/CN=Throw-away module signing key/"
        -keyout ${ZK_SIGN_KEY_FILE} -out ${ZK_SIGN_CERT_FILE}
      RESULT_VARIABLE zk_key_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT zk_key_result EQUAL 0)
      message(FATAL_ERROR "cannot make the throw-away module signing key")
    endif()
  endif()
else()
  if(ZK_MODULE_SIGN_CERT STREQUAL "")
    message(FATAL_ERROR "ZK_MODULE_SIGN_KEY needs ZK_MODULE_SIGN_CERT")
  endif()
  set(ZK_SIGN_KEY_FILE ${ZK_MODULE_SIGN_KEY} CACHE INTERNAL "")
  set(ZK_SIGN_CERT_FILE ${ZK_MODULE_SIGN_CERT} CACHE INTERNAL "")
endif()

set(ZK_MODULE_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fno-common
  -fPIC -mcmodel=small -mno-red-zone -mgeneral-regs-only -O2 -g0
  ${ZK_WARNINGS} CACHE INTERNAL "")

if(NOT TARGET zk_modules)
  add_custom_target(zk_modules ALL)
endif()

function(zk_module name)
  cmake_parse_arguments(M "" "SIGN" "SOURCES;DEPENDS;INCLUDES;DEFINES" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "zk_module(${name}): no SOURCES")
  endif()
  set(objlib zkmod_${name}_objects)
  add_library(${objlib} OBJECT ${M_SOURCES})
  target_compile_options(${objlib} PRIVATE ${ZK_MODULE_FLAGS})
  target_compile_definitions(${objlib} PRIVATE ZK_MODULE=1 ZK_MODULE_NAME="${name}" ${M_DEFINES})
  target_include_directories(${objlib} PRIVATE ${ZK_TOP}/host/include ${M_INCLUDES})

  set(work ${CMAKE_CURRENT_BINARY_DIR}/zkmod_${name})
  set(prelink ${work}/${name}.prelink.o)
  set(mod_s ${work}/${name}.mod.S)
  set(mod_o ${work}/${name}.mod.o)
  set(unsigned ${work}/${name}.unsigned.ko)
  set(final ${ZK_MODULE_DIR}/${name}.ko)

  add_custom_command(OUTPUT ${prelink}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${CMAKE_LINKER} -r -o ${prelink} $<TARGET_OBJECTS:${objlib}>
    DEPENDS ${objlib} $<TARGET_OBJECTS:${objlib}>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking module object ${name}")
  add_custom_command(OUTPUT ${mod_s}
    COMMAND $<TARGET_FILE:modfinal> module --manifest ${ZK_SYMBOL_MANIFEST} --name ${name}
      --vermagic "${ZK_MODULE_VERMAGIC}" --out ${mod_s} ${prelink}
    DEPENDS modfinal ${ZK_SYMBOL_MANIFEST} ${prelink}
    COMMENT "Finalising module ${name}")
  add_custom_command(OUTPUT ${unsigned}
    COMMAND ${CMAKE_C_COMPILER} -c ${mod_s} -o ${mod_o}
    COMMAND ${CMAKE_LINKER} -r -o ${unsigned} ${prelink} ${mod_o}
    DEPENDS ${mod_s} ${prelink})
  if(M_SIGN)
    set(sig ${work}/${name}.p7s)
    add_custom_command(OUTPUT ${final}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZK_MODULE_DIR}
      COMMAND ${ZK_OPENSSL} cms -sign -binary -noattr -outform DER -nocerts
        -signer ${ZK_SIGN_CERT_FILE} -inkey ${ZK_SIGN_KEY_FILE} -md sha256
        -in ${unsigned} -out ${sig}
      COMMAND $<TARGET_FILE:modfinal> append-signature --signature ${sig} --out ${final}
        ${unsigned}
      DEPENDS ${unsigned} modfinal ${ZK_SIGN_KEY_FILE} ${ZK_SIGN_CERT_FILE}
      COMMENT "Signing module ${name}")
  else()
    add_custom_command(OUTPUT ${final}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZK_MODULE_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy ${unsigned} ${final}
      DEPENDS ${unsigned})
  endif()
  add_custom_target(module_${name} DEPENDS ${final})
  foreach(dep IN LISTS M_DEPENDS)
    add_dependencies(module_${name} module_${dep})
  endforeach()
  add_dependencies(zk_modules module_${name})

  set(abs_sources)
  foreach(src IN LISTS M_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND abs_sources ${abs})
  endforeach()
  set_property(GLOBAL PROPERTY ZK_MODULE_SOURCES_${name} ${abs_sources})
  set_property(GLOBAL PROPERTY ZK_MODULE_INCLUDES_${name} ${M_INCLUDES})
  set_property(GLOBAL PROPERTY ZK_MODULE_FILE_${name} ${final})
endfunction()

function(zk_module_linked target name)
  get_property(sources GLOBAL PROPERTY ZK_MODULE_SOURCES_${name})
  get_property(includes GLOBAL PROPERTY ZK_MODULE_INCLUDES_${name})
  if(NOT sources)
    message(FATAL_ERROR "zk_module_linked: no module ${name} (define it first)")
  endif()
  target_sources(${target} PRIVATE ${sources})
  target_include_directories(${target} PRIVATE ${ZK_TOP}/host/include ${includes})
  target_compile_definitions(${target} PRIVATE ZK_MODULE_LINKED=1)
  target_link_libraries(${target} PRIVATE zk_host_services)
endfunction()
