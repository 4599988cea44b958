# The PE32+ view: its rules on the builder's figures, and the built image read
# back by PE readers and signers. Debian's python3 sees python3-pefile; a
# python3 earlier on PATH may not.
add_executable(zk_pe_view_tests ${CMAKE_CURRENT_LIST_DIR}/pe_view_test.cpp)
zk_gtest(zk_pe_view_tests)
target_link_libraries(zk_pe_view_tests PRIVATE zk_mkimage_lib)

add_test(NAME mkimage.pe_peers
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/pe_peers.py ${CMAKE_BINARY_DIR}/demo.img)
set_tests_properties(mkimage.pe_peers PROPERTIES LABELS unit TIMEOUT 120)
zk_test_environment(mkimage.pe_peers)
