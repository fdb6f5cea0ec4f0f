# The build's cache and generated settings, which the tests read back.
add_library(main_test_build INTERFACE)
target_compile_definitions(main_test_build INTERFACE FERROW_CMAKE_CACHE="${CMAKE_BINARY_DIR}/CMakeCache.txt")
target_include_directories(main_test_build INTERFACE ${CMAKE_BINARY_DIR}/src/main)
set(extra_deps ferrow_base main_test_build)
