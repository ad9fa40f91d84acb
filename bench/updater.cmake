# updater: a 100 MiB package downloaded and verified from loopback HTTPS, against curl -o plus
# sha256sum of the same file from the same server in the same run.
add_executable(updater_bench updater_bench.cpp ${PROJECT_SOURCE_DIR}/internal/updater/test_support.cpp)
target_link_libraries(updater_bench PRIVATE updater benchmark::benchmark)
