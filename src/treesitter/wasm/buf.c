/*
 * An append-only byte buffer, with helpers that write decimal integers, UTF-8 with invalid
 * sequences replaced by U+FFFD, and JSON string literals; the extractor builds its answers with
 * them. A zeroed Buf is empty and ready for use, and its data is heap memory that the owner frees.
 */
#include "buf.h"

#include <stdlib.h>
#include <string.h>

// Capacity starts at 256 and doubles until len + need fits: len 200, cap 256 and need 100 grow it
// to 512. A failed allocation aborts, so callers never see a partial write.
static void grow(Buf* b, size_t need) {
  if (b->len + need <= b->cap) return;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < b->len + need) cap *= 2;
  char* p = realloc(b->data, cap);
  if (!p) abort();
  b->data = p;
  b->cap = cap;
}

void buf_put(Buf* b, const char* s, size_t n) {
  // Zero length returns before touching data, so a NULL source of length 0 never reaches memcpy.
  if (n == 0) return;
  grow(b, n);
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

void buf_puts(Buf* b, const char* s) { buf_put(b, s, strlen(s)); }

void buf_putc(Buf* b, char c) { buf_put(b, &c, 1); }

void buf_put_uint(Buf* b, uint64_t v) {
  // Digits are written from the end backwards. 24 bytes hold the 20 digits of the largest
  // uint64_t, and the do-while writes "0" for 0.
  char tmp[24];
  int i = sizeof tmp;
  do {
    tmp[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  buf_put(b, tmp + i, sizeof tmp - i);
}

// Length of the valid UTF-8 sequence at s[0..n), or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF included).
static size_t utf8_seq(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // Lead bytes C0 and C1, and F5 and above, are rejected outright. For E0 80 80 the decoded value
  // 0 is below 0x800, so that overlong form returns 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Bytes of an invalid sequence to replace by one U+FFFD: the longest prefix
// of a well-formed sequence, at least one byte (as lossy decoders do).
static size_t invalid_len(const unsigned char* s, size_t n) {
  size_t i = 1;
  unsigned char c = s[0];
  // For E0 80, the second byte is below A0 and ends the prefix at 1, so E0 and 80 each become
  // their own U+FFFD. A cut-short E2 82 at the end becomes a single one.
  size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  while (i < want && i < n && (s[i] & 0xC0) == 0x80) {
    if (i == 1) {
      if (c == 0xE0 && s[1] < 0xA0) break;
      if (c == 0xED && s[1] > 0x9F) break;
      if (c == 0xF0 && s[1] < 0x90) break;
      if (c == 0xF4 && s[1] > 0x8F) break;
    }
    i++;
  }
  return i;
}

void buf_put_utf8_lossy(Buf* b, const char* str, size_t n) {
  const unsigned char* s = (const unsigned char*)str;
  size_t i = 0, run = 0;
  // Valid bytes are not copied one at a time: the run since the last replacement goes out in one
  // put, before each U+FFFD and at the end.
  while (i < n) {
    size_t k = utf8_seq(s + i, n - i);
    if (k) {
      i += k;
      continue;
    }
    buf_put(b, str + run, i - run);
    buf_puts(b, "\xEF\xBF\xBD");
    i += invalid_len(s + i, n - i);
    run = i;
  }
  buf_put(b, str + run, n - run);
}

void buf_put_json_string(Buf* b, const char* str, size_t n) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char* s = (const unsigned char*)str;
  buf_putc(b, '"');
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t k = utf8_seq(s + i, n - i);
      if (k) {
        buf_put(b, str + i, k);
        i += k;
      } else {
        buf_puts(b, "\xEF\xBF\xBD");
        i += invalid_len(s + i, n - i);
      }
      continue;
    }
    switch (c) {
      case '"': buf_puts(b, "\\\""); break;
      case '\\': buf_puts(b, "\\\\"); break;
      case '\n': buf_puts(b, "\\n"); break;
      case '\r': buf_puts(b, "\\r"); break;
      case '\t': buf_puts(b, "\\t"); break;
      case '\b': buf_puts(b, "\\b"); break;
      case '\f': buf_puts(b, "\\f"); break;
      default:
        if (c < 0x20) {
          char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          buf_put(b, e, 6);
        } else {
          buf_putc(b, (char)c);
        }
    }
    i++;
  }
  buf_putc(b, '"');
}
