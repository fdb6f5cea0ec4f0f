// Symbol extraction: the language of a path, the outline of a file and the
// source text of one named symbol.
#ifndef FERROW_TS_EXTRACT_H
#define FERROW_TS_EXTRACT_H

#include <stdbool.h>

#include "buf.h"
#include "input.h"

// Runs one request. On success `out` holds the answer's JSON and the
// result is true; on failure `out` holds the error text.
bool extract_run(const Input* in, Buf* out);

#endif
