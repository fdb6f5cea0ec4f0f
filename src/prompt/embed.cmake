# Writes IN as the C++ text constant ferrow::prompt::kDefaultPromptTemplate to OUT.
file(READ ${IN} content)
string(FIND "${content}" ")FERROW_PROMPT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "prompt.txt holds the raw-string delimiter")
endif()
file(WRITE ${OUT} "// Generated from prompt.txt.\n#include <string_view>\nnamespace ferrow::prompt {\nextern const std::string_view kDefaultPromptTemplate;\nconst std::string_view kDefaultPromptTemplate = R\"FERROW_PROMPT(${content})FERROW_PROMPT\";\n}  // namespace ferrow::prompt\n")
