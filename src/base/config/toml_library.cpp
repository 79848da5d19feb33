// The TOML parser's compiled part, built into the program from its headers
// rather than loaded from a shared library at every start.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
