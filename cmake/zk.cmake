# Flags shared by every target of the project.
set(ZK_WARNINGS -Wall -Wextra -Werror)
set(ZK_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# Hosted code: tools, the host layer, unit tests.
function(zk_host target)
  target_compile_options(${target} PRIVATE ${ZK_WARNINGS})
  target_compile_definitions(${target} PRIVATE ZK_HOSTED=1)
  target_include_directories(${target} PRIVATE ${ZK_TOP}/boot/include)
  if(ZK_SANITIZE)
    target_compile_options(${target} PRIVATE ${ZK_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${ZK_SAN_FLAGS})
  endif()
endfunction()

# Tests write only in a directory of their own, made under $TMPDIR when that
# is set at run time, else under this one (tests/support/test_dir.h).
set(ZK_TEST_TMP_BASE ${CMAKE_BINARY_DIR}/test-tmp)

# A GoogleTest executable registered with ctest.
function(zk_gtest target)
  zk_host(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock zk_test_dir)
  # Parameterised tests are named by their cases' names, not by byte dumps.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS unit)
endfunction()

# Tests run as scripts learn the same place from the environment.
function(zk_test_environment)
  set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT ZK_TEST_TMP_BASE=${ZK_TEST_TMP_BASE})
endfunction()

# Freestanding code that runs inside the boot image.
set(ZK_FREESTANDING_COMMON
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-builtin
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-threadsafe-statics -fno-common -fvisibility=hidden
  -ffunction-sections -fdata-sections
  -mgeneral-regs-only -mno-red-zone -O2 -g0
  ${ZK_WARNINGS})

# 64-bit objects: position independent, no run-time relocations.
function(zk_image64 target)
  target_compile_options(${target} PRIVATE -m64 -fPIE -mcmodel=small ${ZK_FREESTANDING_COMMON})
  target_compile_definitions(${target} PRIVATE ZK_IMAGE=1 ZK_IMAGE64=1)
  target_include_directories(${target} PRIVATE ${ZK_TOP}/boot/include)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# 32-bit objects: compiled -m32, converted to elf64 by the image link.
function(zk_image32 target)
  target_compile_options(${target} PRIVATE -m32 -fno-pic -march=i686 ${ZK_FREESTANDING_COMMON})
  target_compile_definitions(${target} PRIVATE ZK_IMAGE=1 ZK_IMAGE32=1)
  target_include_directories(${target} PRIVATE ${ZK_TOP}/boot/include)
endfunction()

# 32-bit code inside the 64-bit image (run before the switch to 64-bit mode):
# compiled -m32, assembled into elf64 objects as .code32 sections, so that
# the image links as one; cmake/check_code32.cmake keeps it self-contained.
function(zk_image_code32 target)
  target_compile_options(${target} PRIVATE
    -m32 -fno-pic -march=i686 ${ZK_FREESTANDING_COMMON}
    -include ${ZK_TOP}/boot/include/code32.h -Wa,--64
    -fno-jump-tables -fno-tree-loop-distribute-patterns)
  target_compile_definitions(${target} PRIVATE ZK_IMAGE=1 ZK_IMAGE32=1)
  target_include_directories(${target} PRIVATE ${ZK_TOP}/boot/include)
endfunction()
