// The indicator transform: a small expression language of our own, with no
// I/O and no access to the host, that turns a parsed value into number text.
//
//   program    := stmt (";" stmt)* [";"]          value of the last statement;
//                                                  a trailing ";" makes it ()
//   stmt       := "let" name "=" expr | name "=" expr
//               | "while" expr block | expr
//   expr       := if-expr | or-expr
//   if-expr    := "if" expr block ["else" (block | if-expr)]
//   block      := "{" [program] "}"
//   or-expr    := and ("||" and)*     and := cmp ("&&" cmp)*
//   cmp        := sum (("=="|"!="|"<"|"<="|">"|">=") sum)?
//   sum        := term (("+"|"-") term)*   term := unary (("*"|"/"|"%") unary)*
//   unary      := ("-"|"!") unary | primary
//   primary    := number | "string" | true | false | name | name "(" args ")"
//               | "(" expr ")" | if-expr | block
//
// Values are (), i64, f64, bool and string. The variable `value` holds the
// parsed text; text that reads as a number takes part in arithmetic and
// ordering as that number ("value * 8"). Functions: abs, min, max, floor,
// ceil, round.
//
// Limits: nesting depth 32, 10000 operations per evaluation, strings of at
// most 65536 bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::parser_transform {

// The language's name as the assistant's tool descriptions give it.
inline constexpr std::string_view kLanguageName = "Velmora transform";

inline constexpr int kMaxDepth = 32;
inline constexpr int kMaxOperations = 10000;
inline constexpr std::size_t kMaxStringBytes = 65536;

// A compiled script; immutable, shareable between threads.
struct Program;

// Throws Error with the compile error's message.
std::shared_ptr<const Program> compile(std::string_view expr);
// Runs a compiled script with `value`; the result as number text, or Error.
std::string run(const Program& program, std::string_view value);

// Success for a blank expression or one that compiles; else Error.
void check(std::string_view expr);
// A blank expression returns `value` unchanged; otherwise compiles and runs.
std::string transform(std::string_view expr, std::string_view value);

}  // namespace velmora::parser_transform
