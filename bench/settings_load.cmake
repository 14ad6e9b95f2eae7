# Loading settings files of many keys and of 60 MiB, against toml++'s parse
# alone on the same text. Run: build/bench/settings_load_bench
add_executable(settings_load_bench ${CMAKE_CURRENT_LIST_DIR}/settings_load_bench.cpp)
# toml++ is reached through the settings module's own reader (src/), so the
# comparison parses with the same toml++ build and switches.
target_include_directories(settings_load_bench PRIVATE ${CMAKE_SOURCE_DIR}/config/src)
target_link_libraries(settings_load_bench PRIVATE corvexis::config benchmark::benchmark)
