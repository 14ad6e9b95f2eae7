# The request reader's fuzz target, for inclusion from fuzz/CMakeLists.txt in a
# clang build. Run: build/fuzz/json_fuzzer -max_len=4096 CORPUS_DIR
# (the JSON parsing suite's files make a good seed corpus).
add_executable(json_fuzzer ${CMAKE_CURRENT_LIST_DIR}/json_fuzzer.cpp)
target_link_libraries(json_fuzzer PRIVATE corvexis::server_request)
# The chunk pass over skipped values is compared with the token walk directly.
target_include_directories(json_fuzzer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../json/src)
target_compile_options(json_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(json_fuzzer PRIVATE -fsanitize=fuzzer)
