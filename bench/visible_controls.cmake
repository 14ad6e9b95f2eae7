# The visible form of a reply's control characters on large replies, beside a
# plain copy of the same bytes. Run: build/bench/visible_controls_bench
add_executable(visible_controls_bench ${CMAKE_CURRENT_LIST_DIR}/visible_controls_bench.cpp)
target_include_directories(visible_controls_bench PRIVATE ${PROJECT_SOURCE_DIR}/cli/src)
target_link_libraries(visible_controls_bench PRIVATE corvexis_cli_base benchmark::benchmark)
