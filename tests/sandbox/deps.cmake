# A spawner of a shared domain that lies to the runner in the ways a process
# of the domain that took it over could (and, in one mode, tells the truth).
add_executable(spawner_fake ${dir}/spawner_fake.cpp)
target_link_libraries(spawner_fake PRIVATE ferrow_base)
add_library(spawner_fakes INTERFACE)
add_dependencies(spawner_fakes spawner_fake)
target_compile_definitions(spawner_fakes INTERFACE SPAWNER_FAKE="$<TARGET_FILE:spawner_fake>")
set(extra_deps spawner_fakes)
