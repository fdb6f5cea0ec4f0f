// The module's input object: {"path", "code", "symbol"?, "max_lines"?,
// "syntax_errors"?}; other keys are skipped.
#ifndef FERROW_TS_INPUT_H
#define FERROW_TS_INPUT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "buf.h"

typedef struct {
  Buf path;
  Buf code;
  bool has_symbol;
  Buf symbol;
  bool has_max_lines;
  uint32_t max_lines;
  // true: the answer lists the parse's errors instead of an outline.
  bool syntax_errors;
} Input;

// Reads `json` into `in`. On failure returns false with the reason in `err`.
bool parse_input(const char* json, size_t n, Input* in, Buf* err);

#endif
