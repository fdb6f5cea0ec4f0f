// The twelve grammars the extractor is built with, as their packages name
// their entry points. Included by the module and by the tests' native parser.
#ifndef FERROW_TREESITTER_GRAMMARS_H
#define FERROW_TREESITTER_GRAMMARS_H

#include <tree_sitter/api.h>

const TSLanguage* tree_sitter_bash(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);

#endif
