// Parses a file natively with the same grammar packages the extractor module
// is built from, and prints every named node down to depth 3, one per line:
//   depth<TAB>type<TAB>line<TAB>start_byte<TAB>end_byte<TAB>name field or "-"
// usage: oracle LANGUAGE FILE [repeat]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tree_sitter/api.h>

#include "grammars.h"

// Maps a language name from the command line to its grammar, reads the whole file into memory,
// parses it once and prints named nodes depth-first from the root down to depth 3. dump reads the
// source text through the file-scope src, so main sets src before the first dump. With a positive
// repeat count the file is instead parsed that many times, each tree deleted at once, and nothing
// is printed. Too few arguments, an unknown language, a file that cannot be opened or a short read
// all exit with status 2.
static const struct {
  const char* name;
  const TSLanguage* (*fn)(void);
} kLangs[] = {{"bash", tree_sitter_bash},     {"c", tree_sitter_c},       {"csharp", tree_sitter_c_sharp},
              {"cpp", tree_sitter_cpp},       {"go", tree_sitter_go},     {"java", tree_sitter_java},
              {"javascript", tree_sitter_javascript}, {"python", tree_sitter_python}, {"ruby", tree_sitter_ruby},
              {"rust", tree_sitter_rust},     {"typescript", tree_sitter_typescript}, {"tsx", tree_sitter_tsx}};

// Points at the buffer main read; dump cuts name-field text out of it by byte offsets, so it must
// hold the whole parsed input.
static const char* src;

static void dump(TSNode n, int depth) {
  // The root is depth 0, so depths 0 to 3 print and children of a depth-3 node are never visited.
  if (depth > 3) return;
  // The 4 is the length of "name".
  TSNode name = ts_node_child_by_field_name(n, "name", 4);
  // Tree-sitter rows count from zero; the +1 prints lines counted from 1.
  printf("%d\t%s\t%u\t%u\t%u\t", depth, ts_node_type(n), ts_node_start_point(n).row + 1, ts_node_start_byte(n),
         ts_node_end_byte(n));
  if (ts_node_is_null(name)) {
    printf("-\n");
  } else {
    // The buffer has no terminating NUL, so the name text is written by its byte span rather than
    // as a C string.
    fwrite(src + ts_node_start_byte(name), 1, ts_node_end_byte(name) - ts_node_start_byte(name), stdout);
    printf("\n");
  }
  uint32_t c = ts_node_named_child_count(n);
  // Only named children are visited, in source order; anonymous tokens such as punctuation are
  // skipped.
  for (uint32_t i = 0; i < c; i++) dump(ts_node_named_child(n, i), depth + 1);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const TSLanguage* lang = NULL;
  for (size_t i = 0; i < sizeof kLangs / sizeof kLangs[0]; i++) {
    if (strcmp(kLangs[i].name, argv[1]) == 0) lang = kLangs[i].fn();
  }
  FILE* f = fopen(argv[2], "rb");
  if (!lang || !f) return 2;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* buf = malloc((size_t)n + 1);
  if (fread(buf, 1, (size_t)n, f) != (size_t)n) return 2;
  fclose(f);
  src = buf;
  // atoi gives 0 for text that is not a number, so such a count, like 0, selects the normal dump.
  int repeat = argc > 3 ? atoi(argv[3]) : 0;
  TSParser* p = ts_parser_new();
  ts_parser_set_language(p, lang);
  if (repeat > 0) {  // timing only: parse and drop
    // A NULL old tree makes each pass a full parse rather than an incremental one.
    for (int i = 0; i < repeat; i++) ts_tree_delete(ts_parser_parse_string(p, NULL, buf, (uint32_t)n));
    return 0;
  }
  TSTree* t = ts_parser_parse_string(p, NULL, buf, (uint32_t)n);
  dump(ts_tree_root_node(t), 0);
  return 0;
}
