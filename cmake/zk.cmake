# Flags shared by every target of the project.
set(ZK_WARNINGS -Wall -Wextra -Werror)
set(ZK_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# Hosted code the tests run: the host layer, unit tests and what they link.
function(zk_host target)
  zk_tool(${target})
  if(ZK_SANITIZE)
    target_compile_options(${target} PRIVATE ${ZK_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${ZK_SAN_FLAGS})
  endif()
endfunction()

# Tests write only in a directory of their own, made under $TMPDIR when that
# is set at run time, else under this one (tests/support/test_dir.h).
set(ZK_TEST_TMP_BASE ${CMAKE_BINARY_DIR}/test-tmp)

# Hosted programs users run (zk-mkimage, zk-unxz, modfinal): optimised by the
# build type, never sanitized.
function(zk_tool target)
  target_compile_options(${target} PRIVATE ${ZK_WARNINGS})
  target_compile_definitions(${target} PRIVATE ZK_HOSTED=1 ZK_VERSION="${PROJECT_VERSION}")
  target_include_directories(${target} PRIVATE ${ZK_TOP}/boot/include)
endfunction()

# The absolute paths of the sources of target, into var.
function(zk_target_sources var target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result)
  foreach(s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    list(APPEND result ${abs})
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# zk_tool_library(NAME FROM): a static library NAME built as zk_tool from the
# sources of the hosted library FROM, with its include directories and
# definitions, so that tools link no sanitized code. Taken from the target,
# so that it follows when FROM gains or moves sources.
function(zk_tool_library name from)
  zk_target_sources(abs_sources ${from})
  add_library(${name} STATIC ${abs_sources})
  zk_tool(${name})
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS INTERFACE_INCLUDE_DIRECTORIES
               INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(value ${from} ${prop})
    if(value)
      set_property(TARGET ${name} APPEND PROPERTY ${prop} ${value})
    endif()
  endforeach()
endfunction()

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

# 16-bit objects of the real-mode setup: i386 code with operand prefixes, so
# that it runs far enough on any x86 to say why it cannot boot.
function(zk_image16 target)
  target_compile_options(${target} PRIVATE
    -m16 -march=i386 -fno-pic -mregparm=3 -mpreferred-stack-boundary=2
    -Wframe-larger-than=256 ${ZK_FREESTANDING_COMMON} -Os)
  target_compile_definitions(${target} PRIVATE ZK_IMAGE=1 ZK_IMAGE16=1)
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
