# The HTTP/1 connection's fuzz target (bytes in through a socket pair, answers
# out), for inclusion from fuzz/CMakeLists.txt in a clang build.
# Run: scripts/fuzz SECONDS http1
add_executable(http1_fuzzer ${CMAKE_CURRENT_LIST_DIR}/http1_fuzzer.cpp)
target_link_libraries(http1_fuzzer PRIVATE corvexis::server corvexis::config)
target_include_directories(http1_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/server/src)
target_compile_options(http1_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(http1_fuzzer PRIVATE -fsanitize=fuzzer)
