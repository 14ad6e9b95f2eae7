# The Ollama answer reader's fuzz target, for inclusion from fuzz/CMakeLists.txt
# in a clang build. Run: scripts/fuzz SECONDS ollama_answer
add_executable(ollama_answer_fuzzer ${CMAKE_CURRENT_LIST_DIR}/ollama_answer_fuzzer.cpp)
target_link_libraries(ollama_answer_fuzzer PRIVATE corvexis::llm_answer corvexis::json)
target_compile_options(ollama_answer_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(ollama_answer_fuzzer PRIVATE -fsanitize=fuzzer)
