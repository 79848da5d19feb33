/*
 * Runs small scripts that turn one text value into the text of a number. Lexer cuts the script
 * into tokens, Parser builds a tree of nodes and checks names and argument counts on the way, and
 * Machine walks that tree with the input bound to the variable "value". to_number_text() then
 * renders the result or refuses it. transform() goes through all of this and keeps compiled
 * programs per thread, while check() stops after compiling. Running does not change a Program,
 * since variables and the operation count live in a Machine made for that run.
 */
#include "collect/parser/parser_transform.hpp"

#include "collect/parser/compiled_cache.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace velmora::parser_transform {

namespace {

// The result of a statement that yields nothing, shown as "()". The defaulted comparison lets two
// Values be compared as whole variants in Machine::binary().
struct Unit {
    bool operator==(const Unit&) const = default;
};
using Value = std::variant<Unit, std::int64_t, double, bool, std::string>;
using Number = std::variant<std::int64_t, double>;

// The case numbers follow the order of the alternatives in Value. display() and to_number_text()
// rely on the same order, so a change to the variant must reach all three.
const char* type_name(const Value& v) {
    switch (v.index()) {
        case 0: return "()";
        case 1: return "i64";
        case 2: return "f64";
        case 3: return "bool";
        default: return "string";
    }
}

// The result is a view into s, so it must not outlive the text behind it. Text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Text that reads as a number: an optional sign, then digits with an optional
// fraction and exponent, or inf / infinity / nan in any case.
std::optional<Number> read_number(std::string_view text) {
    auto t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view body = t;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
        // A second sign has to be refused here, because from_chars accepts a leading minus itself
        // and would read "--5" as a number.
        if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    }
    bool all_digits = true;
    for (char c : body) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
        std::int64_t i = 0;
        // A negative number is parsed with its sign still on, so that -9223372036854775808 fits;
        // its digits alone are one too large for a signed 64-bit integer. A plus sign is left off,
        // since from_chars does not accept one.
        std::string_view digits = negative ? t : body;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (ec == std::errc() && p == digits.data() + digits.size()) return Number(i);
        // Whole numbers beyond 64 bits still read, as floating point.
    }
    if (!body.empty() && body.front() != '.' && !(body.front() >= '0' && body.front() <= '9')) {
        // Only the words may start with a letter.
        std::string lower;
        for (char c : body) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        if (lower != "inf" && lower != "infinity" && lower != "nan") return std::nullopt;
    }
    for (char c : body) {
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // no hexadecimal forms
    }
    double d = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    // The whole text must be used up: "12abc" stops after "12" and is refused.
    if (p != body.data() + body.size()) return std::nullopt;
    if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
    return Number(negative ? -d : d);
}

// Fixed notation without a precision gives the shortest digits that read back as the same double,
// with no exponent: 2.0 becomes "2" and 1e21 becomes a 1 with 21 zeros. The widest doubles need
// fewer than 350 characters in this form. The words for NaN and the infinities are ones
// read_number() accepts again.
std::string format_double(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[512];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", d);
    return std::string(buf, p);
}

// The text a value adds to a string concatenation: 1.5 + "V" gives "1.5V".
std::string display(const Value& v) {
    switch (v.index()) {
        case 0: return "()";
        case 1: return std::to_string(std::get<std::int64_t>(v));
        case 2: return format_double(std::get<double>(v));
        case 3: return std::get<bool>(v) ? "true" : "false";
        default: return std::get<std::string>(v);
    }
}

// Strings that read as numbers count as numbers, which is how the script's input, stored as a
// string, takes part in arithmetic. Bools and unit do not, so true + 1 is an error.
std::optional<Number> as_number(const Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return Number(*i);
    if (auto* d = std::get_if<double>(&v)) return Number(*d);
    if (auto* s = std::get_if<std::string>(&v)) return read_number(*s);
    return std::nullopt;
}

// Whole numbers beyond 2^53 may be rounded here, so integer pairs are handled before this is
// called.
double to_double(const Number& n) {
    return std::holds_alternative<double>(n) ? std::get<double>(n) : static_cast<double>(std::get<std::int64_t>(n));
}

Value from_number(const Number& n) {
    if (auto* i = std::get_if<std::int64_t>(&n)) return *i;
    return std::get<double>(n);
}

// ---------------------------------------------------------------- syntax tree

enum class Kind { Lit, Var, Let, Assign, While, If, Block, Neg, Not, Binary, And, Or, Call };

// What kids holds depends on kind: Let and Assign have the expression, While has condition and
// body, If has condition, then-branch and an optional else-branch, the binary kinds have left and
// right, and Call has its arguments. Machine::eval() indexes kids by this layout without checking,
// so the Parser must keep to it.
struct Node {
    Kind kind = Kind::Lit;
    Value lit;
    std::string name;   // variable or function
    std::string op;     // binary operator
    bool unit_result = false;  // a block whose last statement ends with ";"
    std::vector<std::unique_ptr<Node>> kids;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr node(Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
}

// ---------------------------------------------------------------- tokens

enum class Tok { End, Number, String, Ident, Punct };

// For a String token, text is the decoded content without quotes, so type has to be looked at as
// well to tell the string "}" from the bracket. Line and column mark the first character.
struct Token {
    Tok type = Tok::End;
    std::string text;
    std::size_t line = 1, col = 1;
};

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    // The list ends with exactly one End token, which the Parser relies on to look ahead without
    // running off the vector. Tokens own their text and do not point into the script.
    std::vector<Token> run() {
        std::vector<Token> out;
        for (;;) {
            skip_space();
            Token t;
            t.line = line_;
            t.col = col_;
            if (pos_ >= src_.size()) {
                out.push_back(t);
                return out;
            }
            char c = src_[pos_];
            // A dot starts a number when a digit follows, so ".5" is one token while a lone "." is
            // refused below as an unexpected character.
            if (is_digit(c) || (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1]))) {
                t.type = Tok::Number;
                t.text = number();
            } else if (is_alpha(c)) {
                t.type = Tok::Ident;
                while (pos_ < src_.size() && (is_alpha(src_[pos_]) || is_digit(src_[pos_]))) t.text.push_back(take());
            } else if (c == '"') {
                t.type = Tok::String;
                t.text = string_literal(t);
            } else {
                t.type = Tok::Punct;
                static const char* two[] = {"==", "!=", "<=", ">=", "&&", "||"};
                // Two-character operators are tried first; otherwise "<=" would come out as "<"
                // and "=".
                for (auto* p : two) {
                    if (src_.substr(pos_, 2) == p) t.text = p;
                }
                if (t.text.empty()) {
                    // A single "&" or "|" is not in this list and is refused. A minus sign is a
                    // token of its own, so "a-1" is a subtraction and "-5" a negation of 5.
                    if (std::string_view("+-*/%<>!=(){};,").find(c) == std::string_view::npos) {
                        throw fail(t, fmt::format("unexpected character '{}'", c));
                    }
                    t.text = std::string(1, c);
                }
                for (std::size_t i = 0; i < t.text.size(); ++i) take();
            }
            out.push_back(std::move(t));
        }
    }

    // Builds the error without throwing it, so call sites say throw themselves. The Parser uses it
    // too, which keeps the position format the same for both.
    static Error fail(const Token& at, std::string what) {
        return Error(fmt::format("syntax error at line {}, column {}: {}", at.line, at.col, what));
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

    // Characters are consumed through here so that line_ and col_ keep step with pos_. Columns
    // count bytes, so a multi-byte character takes up several.
    char take() {
        char c = src_[pos_++];
        if (c == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return c;
    }
    // A // comment is skipped up to its newline, which the next turn of the loop then takes as
    // ordinary whitespace.
    void skip_space() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                take();
            } else if (src_.substr(pos_, 2) == "//") {
                while (pos_ < src_.size() && src_[pos_] != '\n') take();
            } else {
                return;
            }
        }
    }
    std::string number() {
        std::string s;
        while (pos_ < src_.size() && is_digit(src_[pos_])) s.push_back(take());
        // The dot belongs to the number only if a digit comes after it: "5." yields the token "5"
        // and leaves the dot behind.
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
            s.push_back(take());
            while (pos_ < src_.size() && is_digit(src_[pos_])) s.push_back(take());
        } else if (pos_ < src_.size() && src_[pos_] == '.' && s.empty()) {
            s.push_back(take());
            while (pos_ < src_.size() && is_digit(src_[pos_])) s.push_back(take());
        }
        // Looks ahead with k before taking anything, because the exponent counts only if a digit
        // follows. "2e+3" is one number, while "2em" gives the number "2" and then the name "em".
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            std::size_t save = pos_;
            std::string exp(1, src_[pos_]);
            std::size_t k = pos_ + 1;
            if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) exp.push_back(src_[k++]);
            if (k < src_.size() && is_digit(src_[k])) {
                while (pos_ < k) take();
                s += exp.substr(0, 1);
                if (exp.size() > 1) s.push_back(exp[1]);
                while (pos_ < src_.size() && is_digit(src_[pos_])) s.push_back(take());
            } else {
                pos_ = save;
            }
        }
        return s;
    }
    // Errors point at the opening quote, passed in as at, rather than at the place where reading
    // stopped. A raw newline inside the quotes is kept as part of the string.
    std::string string_literal(const Token& at) {
        take();  // opening quote
        std::string s;
        for (;;) {
            if (pos_ >= src_.size()) throw fail(at, "unterminated string");
            char c = take();
            if (c == '"') return s;
            if (c == '\\') {
                if (pos_ >= src_.size()) throw fail(at, "unterminated string");
                char e = take();
                switch (e) {
                    case 'n': s.push_back('\n'); break;
                    case 't': s.push_back('\t'); break;
                    case 'r': s.push_back('\r'); break;
                    case '"': s.push_back('"'); break;
                    case '\\': s.push_back('\\'); break;
                    default: throw fail(at, fmt::format("unknown escape '\\{}'", e));
                }
            } else {
                s.push_back(c);
            }
            // Checked after each character, so an oversized literal is refused as soon as it
            // passes the limit instead of being read to its end.
            if (s.size() > kMaxStringBytes) throw fail(at, fmt::format("string longer than {} bytes", kMaxStringBytes));
        }
    }

    std::string_view src_;
    std::size_t pos_ = 0, line_ = 1, col_ = 1;
};

// ---------------------------------------------------------------- parser

bool is_keyword(std::string_view s) {
    // The Lexer emits keywords as Ident tokens, so the Parser asks here wherever it needs a name.
    // Function names are not keywords: a variable called min is allowed, and "min(" is still a
    // call.
    return s == "let" || s == "if" || s == "else" || s == "while" || s == "true" || s == "false";
}

// The number of arguments, or -1 for an unknown function. A new function needs an entry here and a
// branch in Machine::call(), whose last line treats whatever is left as round.
int arity(std::string_view fn) {
    if (fn == "abs" || fn == "floor" || fn == "ceil" || fn == "round") return 1;
    if (fn == "min" || fn == "max") return 2;
    return -1;
}

class Parser {
public:
    // The input variable is declared in the outermost scope, matching the variable that Machine's
    // constructor creates.
    explicit Parser(std::vector<Token> toks) : toks_(std::move(toks)) { scopes_.push_back({"value"}); }

    NodePtr program() {
        auto block = statements();
        // statements() also stops at "}", so a closing bracket without an opening one is reported
        // here.
        if (peek().type != Tok::End) throw Lexer::fail(peek(), fmt::format("unexpected '{}'", peek().text));
        return block;
    }

private:
    // Counts nesting through expression() and unary(), such as parentheses within parentheses or a
    // row of minus signs, so that these stop with an error at the limit instead of using ever more
    // stack.
    struct Depth {
        explicit Depth(Parser& p) : p_(p) {
            if (++p_.depth_ > kMaxDepth) {
                throw Lexer::fail(p_.peek(), fmt::format("expression nested too deeply (limit {})", kMaxDepth));
            }
        }
        ~Depth() { --p_.depth_; }
        Parser& p_;
    };

    const Token& peek() const { return toks_[pos_]; }
    bool at(std::string_view punct) const { return peek().type == Tok::Punct && peek().text == punct; }
    bool at_word(std::string_view word) const { return peek().type == Tok::Ident && peek().text == word; }
    // Stays on the final End token instead of moving past it, so peek() has a token to read at the
    // end of the script too.
    Token next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
    void expect(std::string_view punct) {
        if (!at(punct)) {
            throw Lexer::fail(peek(), fmt::format("expected '{}', found {}", punct, describe(peek())));
        }
        next();
    }
    static std::string describe(const Token& t) {
        return t.type == Tok::End ? "end of script" : fmt::format("'{}'", t.text);
    }
    bool declared(const std::string& name) const {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            for (const auto& n : *it) {
                if (n == name) return true;
            }
        }
        return false;
    }

    // Statements up to "}" or the end; the block's value is the last one's.
    NodePtr statements() {
        auto block = node(Kind::Block);
        while (peek().type != Tok::End && !at("}")) {
            block->kids.push_back(statement());
            // A statement that ends in a closing bracket may be followed by another without ";",
            // as in "if a { b = 1; } b". Other statements need the separator.
            bool braced = ends_with_block(*block->kids.back());
            if (at(";")) {
                while (at(";")) next();
                // The flag follows the last statement read. "value * 2;" leaves it set and the
                // block yields unit, while in "1; 2" the second statement clears it and the block
                // yields 2.
                block->unit_result = true;
                continue;
            }
            block->unit_result = false;
            if (peek().type == Tok::End || at("}")) break;
            if (!braced) throw Lexer::fail(peek(), fmt::format("expected ';', found {}", describe(peek())));
        }
        if (block->kids.empty()) block->unit_result = true;
        return block;
    }
    static bool ends_with_block(const Node& n) {
        return n.kind == Kind::While || n.kind == Kind::If || n.kind == Kind::Block;
    }

    NodePtr statement() {
        if (at_word("let")) {
            next();
            auto name = next();
            if (name.type != Tok::Ident || is_keyword(name.text)) {
                throw Lexer::fail(name, fmt::format("expected a variable name, found {}", describe(name)));
            }
            expect("=");
            auto n = node(Kind::Let);
            n->name = name.text;
            n->kids.push_back(expression());
            // The name is declared after its expression has been parsed, so in "let value = value
            // * 2" the right-hand side means the earlier variable. Machine::eval() keeps the same
            // order.
            scopes_.back().push_back(name.text);
            return n;
        }
        if (at_word("while")) {
            next();
            auto n = node(Kind::While);
            n->kids.push_back(expression());
            n->kids.push_back(block());
            return n;
        }
        // One more token of lookahead tells an assignment from an expression starting with a name;
        // "==" is a different token and does not match. An Ident is never the last token, so pos_
        // + 1 is in range.
        if (peek().type == Tok::Ident && !is_keyword(peek().text) && toks_[pos_ + 1].type == Tok::Punct &&
            toks_[pos_ + 1].text == "=") {
            auto name = next();
            next();
            if (!declared(name.text)) throw Lexer::fail(name, fmt::format("unknown variable '{}'", name.text));
            auto n = node(Kind::Assign);
            n->name = name.text;
            n->kids.push_back(expression());
            return n;
        }
        return expression();
    }

    NodePtr block() {
        expect("{");
        // Names declared inside the brackets are forgotten at the closing one, just as Machine
        // drops their values at the end of a block.
        scopes_.emplace_back();
        auto b = statements();
        scopes_.pop_back();
        expect("}");
        return b;
    }

    NodePtr expression() {
        Depth depth(*this);
        // An expression that starts with "if" ends at its last bracket, so no operator can follow
        // it directly. As a right-hand operand, as in "1 + if a { 2 } else { 3 }", it is reached
        // through primary() instead.
        if (at_word("if")) return if_expr();
        return binary(0);
    }

    NodePtr if_expr() {
        next();
        auto n = node(Kind::If);
        n->kids.push_back(expression());
        n->kids.push_back(block());
        if (at_word("else")) {
            next();
            if (at_word("if")) {
                // A chained "else if" becomes the third child and goes through expression(), so
                // each link of the chain adds to the nesting depth.
                n->kids.push_back(expression());
            } else {
                n->kids.push_back(block());
            }
        }
        return n;
    }

    // Precedence climbing over the binary levels, lowest first.
    NodePtr binary(int level) {
        // A level is an index into this table, and the level past its end goes to unary(). For "10
        // - 2 * 3 - 1", level 3 reads 10, gets 2 * 3 from level 4, folds both into the left side
        // and then takes 1, which gives (10 - 6) - 1 = 3.
        static const std::vector<std::vector<std::string_view>> levels = {
            {"||"}, {"&&"}, {"==", "!=", "<", "<=", ">", ">="}, {"+", "-"}, {"*", "/", "%"}};
        if (level == static_cast<int>(levels.size())) return unary();
        auto lhs = binary(level + 1);
        for (;;) {
            std::string_view found;
            for (auto op : levels[level]) {
                if (at(op)) found = op;
            }
            if (found.empty()) return lhs;
            next();
            auto rhs = binary(level + 1);
            Kind k = found == "||" ? Kind::Or : found == "&&" ? Kind::And : Kind::Binary;
            auto n = node(k);
            n->op = std::string(found);
            n->kids.push_back(std::move(lhs));
            n->kids.push_back(std::move(rhs));
            lhs = std::move(n);
            // Level 2 holds the comparisons. In "1 < 2 < 3" the second "<" is left unread and
            // reported by the caller; brackets make such a test possible, as in "(a < b) == c".
            if (level == 2) return lhs;  // comparisons do not chain
        }
    }

    NodePtr unary() {
        // Binds tighter than the binary operators, so "-a * b" is "(-a) * b". The operand is read
        // by unary() again, which allows "!!a".
        if (at("-") || at("!")) {
            Depth depth(*this);
            auto n = node(at("-") ? Kind::Neg : Kind::Not);
            next();
            n->kids.push_back(unary());
            return n;
        }
        return primary();
    }

    NodePtr primary() {
        const Token& t = peek();
        if (t.type == Tok::Number) {
            auto tok = next();
            auto n = node(Kind::Lit);
            // The way a literal is written sets its type: "3" is a whole number and "3.0" floating
            // point.
            auto num = read_number(tok.text);
            if (!num) throw Lexer::fail(tok, fmt::format("invalid number '{}'", tok.text));
            n->lit = from_number(*num);
            return n;
        }
        if (t.type == Tok::String) {
            auto n = node(Kind::Lit);
            n->lit = next().text;
            return n;
        }
        if (at("(")) {
            next();
            auto e = expression();
            expect(")");
            return e;
        }
        // A block can be used as a value: "{ let a = 2; a * a }" yields 4.
        if (at("{")) return block();
        if (t.type == Tok::Ident) {
            if (t.text == "true" || t.text == "false") {
                auto n = node(Kind::Lit);
                n->lit = next().text == "true";
                return n;
            }
            if (t.text == "if") return if_expr();
            if (is_keyword(t.text)) throw Lexer::fail(t, fmt::format("unexpected '{}'", t.text));
            auto name = next();
            if (at("(")) {
                next();
                auto n = node(Kind::Call);
                n->name = name.text;
                if (!at(")")) {
                    n->kids.push_back(expression());
                    while (at(",")) {
                        next();
                        n->kids.push_back(expression());
                    }
                }
                expect(")");
                // Checked once the arguments are parsed, with errors placed at the function's
                // name. Machine::call() depends on this check when it indexes its arguments.
                int want = arity(name.text);
                if (want < 0) throw Lexer::fail(name, fmt::format("unknown function '{}'", name.text));
                if (static_cast<int>(n->kids.size()) != want) {
                    throw Lexer::fail(name, fmt::format("function '{}' takes {} argument(s), got {}", name.text, want,
                                                        n->kids.size()));
                }
                return n;
            }
            // Because names are resolved while parsing, check() finds an unknown variable without
            // running the script, even in a branch that is not taken.
            if (!declared(name.text)) throw Lexer::fail(name, fmt::format("unknown variable '{}'", name.text));
            auto n = node(Kind::Var);
            n->name = name.text;
            return n;
        }
        throw Lexer::fail(t, fmt::format("expected an expression, found {}", describe(t)));
    }

    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<std::vector<std::string>> scopes_;
};

// ---------------------------------------------------------------- evaluation

class Machine {
public:
    // The input is bound as a string even if it looks like a number; the operators convert it when
    // they need one.
    explicit Machine(std::string_view value) { vars_.emplace_back("value", std::string(value)); }

    Value eval(const Node& n) {
        // The count covers a whole run and goes up for each node visited. "while true {}" uses two
        // per turn, one for the condition and one for the empty block, and so ends with this
        // error.
        if (++ops_ > kMaxOperations) {
            throw Error(fmt::format("script exceeded its limit of {} operations", kMaxOperations));
        }
        switch (n.kind) {
            case Kind::Lit: return n.lit;
            case Kind::Var: return lookup(n.name);
            case Kind::Let:
                vars_.emplace_back(n.name, eval(*n.kids[0]));
                return Unit{};
            case Kind::Assign: {
                // The value is computed before the variable is looked up, because evaluating it
                // may add variables and move the vector's storage, which would leave an earlier
                // reference dangling.
                auto v = eval(*n.kids[0]);
                lookup(n.name) = std::move(v);
                return Unit{};
            }
            case Kind::While:
                while (truth(eval(*n.kids[0]), "while")) eval(*n.kids[1]);
                return Unit{};
            case Kind::If:
                if (truth(eval(*n.kids[0]), "if")) return eval(*n.kids[1]);
                if (n.kids.size() > 2) return eval(*n.kids[2]);
                return Unit{};
            case Kind::Block: {
                // Variables above this mark belong to the block and are dropped at its end. last
                // holds its own value, so the result outlives them.
                auto mark = vars_.size();
                Value last = Unit{};
                for (const auto& k : n.kids) last = eval(*k);
                vars_.resize(mark);
                if (n.unit_result) return Unit{};
                return last;
            }
            case Kind::Neg: {
                auto v = eval(*n.kids[0]);
                auto num = as_number(v);
                if (!num) throw Error(fmt::format("operator - is not defined for {}", type_name(v)));
                if (auto* i = std::get_if<std::int64_t>(&*num)) {
                    // The smallest 64-bit integer has no positive counterpart, so negating it
                    // would overflow.
                    if (*i == INT64_MIN) throw Error("arithmetic overflow");
                    return -*i;
                }
                return -std::get<double>(*num);
            }
            case Kind::Not: {
                auto v = eval(*n.kids[0]);
                if (auto* b = std::get_if<bool>(&v)) return !*b;
                throw Error(fmt::format("operator ! is not defined for {}", type_name(v)));
            }
            // The right side is evaluated, and its type checked, only if the left one does not
            // settle the result: "false && 5" is false, while "true && 5" is an error.
            case Kind::And: return truth(eval(*n.kids[0]), "&&") && truth(eval(*n.kids[1]), "&&");
            case Kind::Or: return truth(eval(*n.kids[0]), "||") || truth(eval(*n.kids[1]), "||");
            case Kind::Binary: return binary(n.op, eval(*n.kids[0]), eval(*n.kids[1]));
            case Kind::Call: return call(n);
        }
        return Unit{};
    }

private:
    // Searches from the newest variable back, so an inner "let" hides an outer one of the same
    // name. The reference holds until vars_ next grows or shrinks.
    Value& lookup(const std::string& name) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            if (it->first == name) return it->second;
        }
        throw Error(fmt::format("unknown variable '{}'", name));
    }

    // Numbers and strings are not read as conditions, so "if 1 { 2 }" is an error.
    static bool truth(const Value& v, std::string_view where) {
        if (auto* b = std::get_if<bool>(&v)) return *b;
        throw Error(fmt::format("{} expects a bool, got {}", where, type_name(v)));
    }

    // Doubling a string in a loop takes few operations, so the operation limit alone would not
    // keep its size in bounds.
    static Value checked_string(std::string s) {
        if (s.size() > kMaxStringBytes) {
            throw Error(fmt::format("string exceeds the limit of {} bytes", kMaxStringBytes));
        }
        return s;
    }

    static Value arith(std::string_view op, const Number& a, const Number& b) {
        // Two whole numbers stay exact, and overflow is an error instead of wrapping round. With a
        // double on either side both are computed as doubles, so 7 + 0.5 is 7.5 and 1 / 0.0 is
        // infinity rather than an error.
        if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b)) {
            auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
            std::int64_t r = 0;
            switch (op[0]) {
                case '+':
                    if (__builtin_add_overflow(x, y, &r)) throw Error("arithmetic overflow");
                    return r;
                case '-':
                    if (__builtin_sub_overflow(x, y, &r)) throw Error("arithmetic overflow");
                    return r;
                case '*':
                    if (__builtin_mul_overflow(x, y, &r)) throw Error("arithmetic overflow");
                    return r;
                case '/':
                    if (y == 0) throw Error("division by zero");
                    // Has to come before the remainder test below, since both % and / overflow for
                    // this pair.
                    if (x == INT64_MIN && y == -1) throw Error("arithmetic overflow");
                    // An exact quotient stays whole; any other is a fraction.
                    if (x % y == 0) return x / y;
                    // 6 / 2 returned the whole number 3 above; 7 / 2 arrives here and gives 3.5.
                    return static_cast<double>(x) / static_cast<double>(y);
                case '%':
                    if (y == 0) throw Error("division by zero");
                    // A remainder by -1 is 0 in any case, and answering directly avoids the
                    // overflow of INT64_MIN % -1. Otherwise the sign follows the left operand: -7
                    // % 3 is -1.
                    if (y == -1) return std::int64_t{0};
                    return x % y;
            }
        }
        double x = to_double(a), y = to_double(b);
        switch (op[0]) {
            case '+': return x + y;
            case '-': return x - y;
            case '*': return x * y;
            case '/': return x / y;
            default: return std::fmod(x, y);
        }
    }

    // Whole numbers are compared as integers, so large neighbours that would round to the same
    // double still differ. The result is -1, 0 or 1, or 2 if a NaN is involved.
    static int order(const Number& a, const Number& b) {
        if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b)) {
            auto x = std::get<std::int64_t>(a), y = std::get<std::int64_t>(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        double x = to_double(a), y = to_double(b);
        if (std::isnan(x) || std::isnan(y)) return 2;  // unordered
        return x < y ? -1 : x > y ? 1 : 0;
    }

    static bool holds(int cmp, std::string_view op) {
        // With a NaN on either side "!=" holds and the other comparisons do not.
        if (cmp == 2) return op == "!=";
        if (op == "==") return cmp == 0;
        if (op == "!=") return cmp != 0;
        if (op == "<") return cmp < 0;
        if (op == "<=") return cmp <= 0;
        if (op == ">") return cmp > 0;
        return cmp >= 0;
    }

    Value binary(std::string_view op, const Value& a, const Value& b) {
        bool a_str = std::holds_alternative<std::string>(a), b_str = std::holds_alternative<std::string>(b);
        bool compare = op == "==" || op == "!=" || op[0] == '<' || op[0] == '>';
        if (compare) {
            // Two strings are compared as text even if both look like numbers. With the input
            // "5.0", value == "5" is false, whereas value == 5 goes on to the numeric comparison
            // and is true.
            if (a_str && b_str) {
                auto& x = std::get<std::string>(a);
                auto& y = std::get<std::string>(b);
                return holds(x < y ? -1 : x > y ? 1 : 0, op);
            }
            auto x = as_number(a), y = as_number(b);
            if (x && y) return holds(order(*x, *y), op);
            if (op == "==" || op == "!=") {
                // Reached when at least one side is not a number. Different types are unequal
                // rather than an error, so true == 1 is false, but true < 1 throws below.
                bool same = a.index() == b.index() && a == b;
                return op == "==" ? same : !same;
            }
            throw Error(fmt::format("cannot compare {} with {}", type_name(a), type_name(b)));
        }
        auto x = as_number(a), y = as_number(b);
        // Numbers are tried before concatenation, so "2" + "3" is 5, while "a" + 3 is "a3".
        if (x && y) return arith(op, *x, *y);
        if (op == "+" && (a_str || b_str)) return checked_string(display(a) + display(b));
        throw Error(fmt::format("operator {} is not defined for {} and {}", op, type_name(a), type_name(b)));
    }

    Value call(const Node& n) {
        std::vector<Number> args;
        for (const auto& k : n.kids) {
            auto v = eval(*k);
            auto num = as_number(v);
            if (!num) throw Error(fmt::format("function '{}' expects numbers, got {}", n.name, type_name(v)));
            args.push_back(*num);
        }
        const auto& f = n.name;
        if (f == "min" || f == "max") {
            int c = order(args[0], args[1]);
            bool first = f == "min" ? c <= 0 : c >= 0;
            // The chosen argument keeps its own type: min(3, 4.5) is the whole number 3. For equal
            // arguments the first one is returned.
            return from_number(first ? args[0] : args[1]);
        }
        if (auto* i = std::get_if<std::int64_t>(&args[0])) {
            if (f == "abs") {
                if (*i == INT64_MIN) throw Error("arithmetic overflow");
                return *i < 0 ? -*i : *i;
            }
            return *i;  // floor, ceil and round of a whole number
        }
        double d = std::get<double>(args[0]);
        if (f == "abs") return std::fabs(d);
        if (f == "floor") return std::floor(d);
        if (f == "ceil") return std::ceil(d);
        // round is what remains, and halves go away from zero: round(-2.5) is -3. The result is
        // still a double, which format_double() writes without a fraction.
        return std::round(d);
    }

    // Used as a stack: a "let" pushes, the end of a block cuts back to its mark, and the input
    // stays at the bottom.
    std::vector<std::pair<std::string, Value>> vars_;
    int ops_ = 0;
};

// Differs from display() in that the result must be a number: bools become "1" or "0", and unit is
// an error.
std::string to_number_text(const Value& v) {
    switch (v.index()) {
        case 1: return std::to_string(std::get<std::int64_t>(v));
        case 2: return format_double(std::get<double>(v));
        case 3: return std::get<bool>(v) ? "1" : "0";
        case 4: {
            auto t = trim(std::get<std::string>(v));
            if (!read_number(t)) throw Error(fmt::format("script returned \"{}\", which is not a number", t));
            // The text is returned as the script wrote it apart from outer whitespace, so " 1e3 "
            // comes out as "1e3" and not as "1000".
            return std::string(t);
        }
        default:
            throw Error(fmt::format("script returned a {} value that cannot be converted to a number", type_name(v)));
    }
}

}  // namespace

// Owns the syntax tree. Evaluation takes it as const, so one compiled Program can serve many runs.
struct Program {
    NodePtr root;
};

// Nodes hold their own copies of names and literals, so the result does not depend on expr staying
// alive, which matters once it is cached.
std::shared_ptr<const Program> compile(std::string_view expr) {
    Parser parser(Lexer(expr).run());
    auto program = std::make_shared<Program>();
    program->root = parser.program();
    return program;
}

std::string run(const Program& program, std::string_view value) {
    Machine m(value);
    return to_number_text(m.eval(*program.root));
}

void check(std::string_view expr) {
    // A blank script is valid because transform() treats it as "no change". Errors that depend on
    // values, as in "true + 1", show up when the script runs, not here.
    if (blank(expr)) return;
    compile(expr);
}

std::string transform(std::string_view expr, std::string_view value) {
    // Without a script the value is returned untouched, so it need not be a number.
    if (blank(expr)) return std::string(value);
    // The cache does no locking of its own, so each thread has a separate one and compiles a
    // script for itself. The shared pointer below keeps the program alive even if the cache is
    // emptied.
    thread_local CompiledCache<Program> programs;
    auto program = programs.get(expr, [](std::string_view e) { return compile(e); });
    return run(*program, value);
}

}  // namespace velmora::parser_transform
