# The settings loader's fuzz target (file text to report or Config), for
# inclusion from fuzz/CMakeLists.txt in a clang build.
# Run: scripts/fuzz 60 config
add_executable(config_fuzzer ${CMAKE_CURRENT_LIST_DIR}/config_fuzzer.cpp)
target_link_libraries(config_fuzzer PRIVATE corvexis::config)
target_compile_options(config_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(config_fuzzer PRIVATE -fsanitize=fuzzer)
