set(extra_deps ferrow_treesitter_builtin ferrow_skills ferrow_overlay ferrow_worktree ferrow_base)

# The native oracle: the same packed runtime and grammars, built for this
# machine with the host compiler.
set(oracle_sources ${FERROW_TS_RUNTIME_DIR}/src/lib.c ${CMAKE_CURRENT_LIST_DIR}/oracle.c)
set(oracle_includes ${FERROW_TS_RUNTIME_DIR}/include ${FERROW_TS_RUNTIME_DIR}/src ${PROJECT_SOURCE_DIR}/src/treesitter/wasm)
foreach(u ${FERROW_TS_GRAMMAR_UNITS})
  string(REPLACE "|" ";" parts "${u}")
  list(GET parts 1 src)
  list(APPEND oracle_sources ${src})
endforeach()
set_source_files_properties(${oracle_sources} PROPERTIES GENERATED TRUE)
add_executable(treesitter_oracle ${oracle_sources})
# Each grammar's scanner includes its own "tree_sitter/parser.h"; they agree.
foreach(u ${FERROW_TS_GRAMMAR_UNITS})
  string(REPLACE "|" ";" parts "${u}")
  list(GET parts 1 src)
  list(GET parts 2 inc)
  set_source_files_properties(${src} PROPERTIES INCLUDE_DIRECTORIES ${inc})
endforeach()
target_include_directories(treesitter_oracle PRIVATE ${oracle_includes})
target_compile_options(treesitter_oracle PRIVATE -O2 -g0 -w -fno-sanitize=all)
target_link_options(treesitter_oracle PRIVATE -fno-sanitize=all)
add_dependencies(treesitter_oracle ferrow_treesitter_sources)

file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/treesitter_test_paths/treesitter_paths.h CONTENT
"#pragma once
#define FERROW_TS_ORACLE \"$<TARGET_FILE:treesitter_oracle>\"
#define FERROW_TS_FIXTURES \"${CMAKE_CURRENT_LIST_DIR}/fixtures\"
#define FERROW_TS_MODULE_FILE \"${FERROW_TS_MODULE}\"
")
include_directories(${CMAKE_CURRENT_BINARY_DIR}/treesitter_test_paths)
cmake_language(DEFER CALL add_dependencies treesitter_test treesitter_oracle)
