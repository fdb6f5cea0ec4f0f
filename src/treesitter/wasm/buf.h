// Growable byte buffer and the JSON text of the module's answers.
#ifndef FERROW_TS_BUF_H
#define FERROW_TS_BUF_H

#include <stddef.h>
#include <stdint.h>

typedef struct {
  char* data;
  size_t len;
  size_t cap;
} Buf;

void buf_put(Buf* b, const char* s, size_t n);
void buf_puts(Buf* b, const char* s);
void buf_putc(Buf* b, char c);
void buf_put_uint(Buf* b, uint64_t v);
// Writes `s` as a JSON string: quotes, the escapes a JSON writer must make,
// and every invalid UTF-8 sequence replaced by U+FFFD.
void buf_put_json_string(Buf* b, const char* s, size_t n);
// Appends `s` with invalid UTF-8 sequences replaced by U+FFFD.
void buf_put_utf8_lossy(Buf* b, const char* s, size_t n);

#endif
