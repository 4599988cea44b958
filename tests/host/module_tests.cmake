# Tests of a module against the simulated devices, both ways the module runs:
#
#   zk_module_tests(<module> [LINKED <target> <source>...] [FILE <target> <source>...])
#
# LINKED: the module's sources built into the test with the host library.
# FILE: the module file through the host's loader; the test gets ZK_TEST_KO,
# ZK_TEST_CERT, ZK_TEST_MODINFO and ZK_TEST_VERMAGIC and the peers' helpers.
# Each is left out while the module or the host library is missing.

# The simulated devices, in case host/ has not added them.
if(NOT TARGET zk_sim)
  add_subdirectory(${ZK_TOP}/host/sim ${CMAKE_BINARY_DIR}/host/sim)
endif()

function(zk_module_tests module)
  cmake_parse_arguments(T "" "" "LINKED;FILE" ${ARGN})
  if(NOT TARGET module_${module})
    return()
  endif()
  if(T_LINKED AND TARGET zk_host_services)
    list(POP_FRONT T_LINKED target)
    add_executable(${target} ${T_LINKED})
    zk_gtest(${target})
    zk_module_linked(${target} ${module})
    target_link_libraries(${target} PRIVATE zk_sim)
  endif()
  if(T_FILE AND TARGET zk_host_loader)
    list(POP_FRONT T_FILE target)
    find_program(ZK_MODINFO modinfo PATHS /usr/sbin /sbin REQUIRED)
    get_property(ko GLOBAL PROPERTY ZK_MODULE_FILE_${module})
    get_property(includes GLOBAL PROPERTY ZK_MODULE_INCLUDES_${module})
    add_executable(${target} ${T_FILE})
    zk_gtest(${target})
    target_include_directories(${target} PRIVATE ${ZK_TOP}/host/include ${includes})
    target_link_libraries(${target} PRIVATE zk_host_loader zk_sim zk_module_peers)
    target_compile_definitions(${target} PRIVATE
      ZK_TEST_KO="${ko}"
      ZK_TEST_CERT="${ZK_SIGN_CERT_FILE}"
      ZK_TEST_MODINFO="${ZK_MODINFO}"
      ZK_TEST_VERMAGIC="${ZK_MODULE_VERMAGIC}")
    add_dependencies(${target} module_${module})
  endif()
endfunction()
