# The HTTP/2 connection's fuzz target: frames in, frames out, through the
# server's connection code over a socket pair.
# Run: scripts/fuzz SECONDS http2
add_executable(http2_fuzzer ${CMAKE_CURRENT_LIST_DIR}/http2_fuzzer.cpp)
target_link_libraries(http2_fuzzer PRIVATE corvexis::server PkgConfig::NGHTTP2)
target_include_directories(http2_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/server/src)
target_compile_options(http2_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(http2_fuzzer PRIVATE -fsanitize=fuzzer)
