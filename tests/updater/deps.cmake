# Two builds of one small program that updates itself like the runner does:
# the store serves the "new" one, the test starts a copy of the "old" one.
foreach(build old new)
  add_executable(update_probe_${build} ${dir}/update_probe.cpp)
  target_compile_definitions(update_probe_${build} PRIVATE PROBE_BUILD="${build}")
  target_link_libraries(update_probe_${build} PRIVATE ferrow_updater)
endforeach()
add_library(updater_probes INTERFACE)
add_dependencies(updater_probes update_probe_old update_probe_new)
target_compile_definitions(updater_probes INTERFACE UPDATE_PROBE_OLD="$<TARGET_FILE:update_probe_old>"
  UPDATE_PROBE_NEW="$<TARGET_FILE:update_probe_new>")
set(extra_deps updater_probes)
