// The module's side of the plug-in interface: the host module's functions,
// the exports "execute" and "manifest", and the WASI imports the module is
// built against.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wasi/api.h>

#include "buf.h"
#include "extract.h"
#include "input.h"

#define HOST_IMPORT(name) __attribute__((import_module("extism:host/env"), import_name(name)))

HOST_IMPORT("alloc") uint64_t host_alloc(uint64_t n);
HOST_IMPORT("error_set") void host_error_set(uint64_t offset);
HOST_IMPORT("input_length") uint64_t host_input_length(void);
HOST_IMPORT("input_load_u64") uint64_t host_input_load_u64(uint64_t offset);
HOST_IMPORT("input_load_u8") uint32_t host_input_load_u8(uint64_t offset);
HOST_IMPORT("store_u64") void host_store_u64(uint64_t offset, uint64_t v);
HOST_IMPORT("store_u8") void host_store_u8(uint64_t offset, uint32_t v);
HOST_IMPORT("output_set") void host_output_set(uint64_t offset, uint64_t n);

// The WASI functions the module is linked against, whatever the C library
// happens to reach: hosts offer this one set, and a module that asks for
// the same set on every build keeps them honest.
static void* const kWasiImports[] = {
    (void*)__wasi_environ_get,       (void*)__wasi_environ_sizes_get, (void*)__wasi_clock_time_get,
    (void*)__wasi_fd_close,          (void*)__wasi_fd_fdstat_get,     (void*)__wasi_fd_fdstat_set_flags,
    (void*)__wasi_fd_prestat_get,    (void*)__wasi_fd_prestat_dir_name, (void*)__wasi_fd_read,
    (void*)__wasi_fd_seek,           (void*)__wasi_fd_write,          (void*)__wasi_proc_exit,
};

// Stored by every call, so the linker keeps the table above.
void* const volatile* ferrow_wasi_keep;

static void read_input(Buf* b) {
  uint64_t n = host_input_length();
  b->data = malloc(n ? n : 1);
  if (!b->data) abort();
  b->len = b->cap = n;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = host_input_load_u64(i);
    memcpy(b->data + i, &v, 8);
  }
  for (; i < n; i++) b->data[i] = (char)host_input_load_u8(i);
}

// Copies `b` into a block of the host's memory and returns its offset.
static uint64_t to_host(const Buf* b) {
  uint64_t off = host_alloc(b->len);
  size_t i = 0;
  for (; i + 8 <= b->len; i += 8) {
    uint64_t v;
    memcpy(&v, b->data + i, 8);
    host_store_u64(off + i, v);
  }
  for (; i < b->len; i++) host_store_u8(off + i, (unsigned char)b->data[i]);
  return off;
}

static void set_output(const Buf* b) { host_output_set(to_host(b), b->len); }

static int32_t set_error(const Buf* b) {
  host_error_set(to_host(b));
  return 1;
}

__attribute__((export_name("execute"))) int32_t execute(void) {
  Buf raw = {0}, out = {0};
  ferrow_wasi_keep = (void* const volatile*)kWasiImports;
  read_input(&raw);
  Input in;
  Buf err = {0};
  if (!parse_input(raw.data, raw.len, &in, &err)) {
    Buf msg = {0};
    buf_puts(&msg, "Failed to parse input: ");
    buf_put(&msg, err.data, err.len);
    return set_error(&msg);
  }
  if (!extract_run(&in, &out)) return set_error(&out);
  set_output(&out);
  return 0;
}

static const char kManifest[] =
    "{\"name\":\"tree-sitter-symbols\","
    "\"description\":\"Tree-sitter symbol extraction for Python, Go, TypeScript, JavaScript, Rust, Java, C, C++, "
    "Ruby, C#, Bash\","
    "\"version\":\"0.1.0\",\"entry_point\":\"execute\",\"schema\":{\n"
    "  \"type\": \"object\",\n"
    "  \"properties\": {\n"
    "    \"path\": {\n"
    "      \"type\": \"string\",\n"
    "      \"description\": \"File path (used for language detection)\"\n"
    "    },\n"
    "    \"code\": {\n"
    "      \"type\": \"string\",\n"
    "      \"description\": \"Source code to parse\"\n"
    "    },\n"
    "    \"symbol\": {\n"
    "      \"type\": \"string\",\n"
    "      \"description\": \"Symbol name to extract body for\"\n"
    "    },\n"
    "    \"max_lines\": {\n"
    "      \"type\": \"integer\",\n"
    "      \"description\": \"Maximum lines to return per symbol (default: 200)\"\n"
    "    }\n"
    "  },\n"
    "  \"required\": [\"path\", \"code\"]\n"
    "}}";

__attribute__((export_name("manifest"))) int32_t manifest(void) {
  Buf b = {(char*)kManifest, sizeof kManifest - 1, sizeof kManifest - 1};
  set_output(&b);
  return 0;
}
