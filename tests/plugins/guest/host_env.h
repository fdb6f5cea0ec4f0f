// The guest side of the plug-in memory interface, for the test plug-ins:
// declarations of the host module's imports and two helpers.
#pragma once
#include <stdint.h>

#define HOST_IMPORT(n) __attribute__((import_module("extism:host/env"), import_name(n)))

HOST_IMPORT("alloc") uint64_t host_alloc(uint64_t n);
HOST_IMPORT("free") void host_free(uint64_t h);
HOST_IMPORT("length") uint64_t host_length(uint64_t h);
HOST_IMPORT("load_u8") uint32_t host_load_u8(uint64_t h);
HOST_IMPORT("load_u64") uint64_t host_load_u64(uint64_t h);
HOST_IMPORT("store_u8") void host_store_u8(uint64_t h, uint32_t v);
HOST_IMPORT("store_u64") void host_store_u64(uint64_t h, uint64_t v);
HOST_IMPORT("input_length") uint64_t host_input_length(void);
HOST_IMPORT("input_load_u8") uint32_t host_input_load_u8(uint64_t offs);
HOST_IMPORT("input_load_u64") uint64_t host_input_load_u64(uint64_t offs);
HOST_IMPORT("output_set") void host_output_set(uint64_t h, uint64_t n);
HOST_IMPORT("error_set") void host_error_set(uint64_t h);
HOST_IMPORT("var_get") uint64_t host_var_get(uint64_t key);
HOST_IMPORT("var_set") void host_var_set(uint64_t key, uint64_t value);
HOST_IMPORT("log_info") void host_log_info(uint64_t h);
HOST_IMPORT("http_request") uint64_t host_http_request(uint64_t req, uint64_t body);

// Without a C library the compiler's own copies need these.
__attribute__((weak)) void* memcpy(void* d, const void* s, unsigned long n) {
  volatile unsigned char* dp = (volatile unsigned char*)d;
  const unsigned char* sp = (const unsigned char*)s;
  for (unsigned long i = 0; i < n; i++) dp[i] = sp[i];
  return d;
}
__attribute__((weak)) void* memset(void* d, int c, unsigned long n) {
  volatile unsigned char* dp = (volatile unsigned char*)d;
  for (unsigned long i = 0; i < n; i++) dp[i] = (unsigned char)c;
  return d;
}

static inline uint64_t guest_strlen(const char* s) {
  uint64_t n = 0;
  while (s[n]) n++;
  return n;
}

// Copies n bytes into a fresh host block.
static inline uint64_t guest_put(const char* s, uint64_t n) {
  uint64_t h = host_alloc(n);
  for (uint64_t i = 0; i < n; i++) host_store_u8(h + i, (uint8_t)s[i]);
  return h;
}

// Reads the whole input into buf (at most cap bytes); returns its length.
static inline uint64_t guest_input(char* buf, uint64_t cap) {
  uint64_t n = host_input_length();
  if (n > cap) n = cap;
  for (uint64_t i = 0; i < n; i++) buf[i] = (char)host_input_load_u8(i);
  return n;
}

static inline void guest_output(const char* s, uint64_t n) { host_output_set(guest_put(s, n), n); }
static inline void guest_error(const char* s) { host_error_set(guest_put(s, guest_strlen(s))); }
