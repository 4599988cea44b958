# The test kernels, linked as a kernel is for the image builder:
#
#   zk_add_test_kernel(<target> OUTPUT <file> LINKER_SCRIPT <script> BUILD_ID <none|sha1>
#                      [IMAGE <image file> IMAGE_TARGET <target>] SOURCES <source>...)
#
# Each gets the shared report and COM1 code; the caller adds its compile
# flags. IMAGE: the image zk-mkimage makes of the kernel, once the builder
# exists.

set(ZK_KERNEL_COMMON ${CMAKE_CURRENT_LIST_DIR})

function(zk_add_test_kernel target)
  cmake_parse_arguments(K "" "OUTPUT;LINKER_SCRIPT;BUILD_ID;IMAGE;IMAGE_TARGET" "SOURCES" ${ARGN})
  add_executable(${target} ${K_SOURCES} ${ZK_KERNEL_COMMON}/kernel_report.cpp)
  target_include_directories(${target} PRIVATE ${ZK_KERNEL_COMMON} ${ZK_TOP}/boot/include)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${K_OUTPUT}
    SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    LINK_DEPENDS ${K_LINKER_SCRIPT})
  target_link_options(${target} PRIVATE
    -nostdlib -static -no-pie
    -Wl,-T,${K_LINKER_SCRIPT}
    -Wl,--emit-relocs
    -Wl,-z,max-page-size=0x200000
    -Wl,--build-id=${K_BUILD_ID})
  if(K_IMAGE AND TARGET zk-mkimage)
    get_filename_component(name ${K_IMAGE} NAME)
    add_custom_command(
      OUTPUT ${K_IMAGE}
      COMMAND $<TARGET_FILE:zk-mkimage> --kernel $<TARGET_FILE:${target}> --output ${K_IMAGE}
      DEPENDS zk-mkimage ${target} ${ZK_IMAGE_PARTS} ${ZK_IMAGE_SCRIPT} ${ZK_SETUP_ELF}
      COMMENT "Building ${name} from ${K_OUTPUT}"
      VERBATIM)
    add_custom_target(${K_IMAGE_TARGET} ALL DEPENDS ${K_IMAGE})
  endif()
endfunction()
