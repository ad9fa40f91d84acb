# large_upload: 1 GiB in 64 parts to the local S3-compatible server against curl -T, peak memory
# against the part size, and packing 1 GiB of mixed files against zip -3 -r.
find_package(CURL REQUIRED)
add_executable(large_upload_bench large_upload_bench.cpp)
target_link_libraries(large_upload_bench PRIVATE agent CURL::libcurl benchmark::benchmark)
target_compile_definitions(large_upload_bench PRIVATE LU_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
