# Writes build_info.h from build_info.h.in with the commit and branch of the
# source checkout, run at every build (cmake -P). The file is rewritten only
# when the commit or the branch changed, so the build date is that of the
# first build of a commit and an unchanged checkout recompiles nothing.
#   -DSRC_DIR=<checkout> -DIN=<template> -DOUT=<header> plus the other settings
#   (FERROW_VERSION, TUNNEL_SERVER_URL) as given at configure time.
execute_process(COMMAND git -C "${SRC_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE FERROW_COMMIT RESULT_VARIABLE rc_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C "${SRC_DIR}" rev-parse --abbrev-ref HEAD
  OUTPUT_VARIABLE FERROW_BRANCH RESULT_VARIABLE rc_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT rc_commit EQUAL 0 OR FERROW_COMMIT STREQUAL "")
  set(FERROW_COMMIT "none")
endif()
if(NOT rc_branch EQUAL 0 OR FERROW_BRANCH STREQUAL "")
  set(FERROW_BRANCH "none")
endif()
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  string(FIND "${old}" "kCommit = \"${FERROW_COMMIT}\";" has_commit)
  string(FIND "${old}" "kBranch = \"${FERROW_BRANCH}\";" has_branch)
  if(NOT has_commit EQUAL -1 AND NOT has_branch EQUAL -1)
    return()
  endif()
endif()
# RFC 3339 in UTC; SOURCE_DATE_EPOCH, where set, fixes it for reproducible builds.
string(TIMESTAMP FERROW_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file("${IN}" "${OUT}" @ONLY)
