/*
 * Turns the exit code or raw output of a command into an indicator value. build_value picks one of
 * three extractors by parser type, hands the text it finds to the transform script, and reports
 * failures as a value carrying a message. The regex extractor runs PCRE2 and picks a capture
 * group. The JSONPath extractor compiles the query to a tree, tries a scan that finds the value
 * without building a document, and falls back to a full parse walked by Evaluator. Both extractors
 * keep their compiled expressions in thread_local caches, so threads share no cache.
 */
#include "collect/parser/parser_value.hpp"

// Must come before pcre2.h, which needs the width to map its generic names. Width 8 also makes
// match offsets byte offsets, and parser_regex::parse relies on that when it cuts groups out with
// substr.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "collect/parser/compiled_cache.hpp"
#include "collect/parser/parser_transform.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace {

using json = nlohmann::json;
constexpr std::string_view kSpace = " \t\r\n\f\v";

// Returns a view into `s`, so the caller's buffer must outlive the result. Text that is all blanks
// gives an empty view. For " 42\n", b is 1 and the last non-blank is at 2, so the length is 2 and
// the result is "42".
std::string_view trim(std::string_view s) {
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool blank(std::string_view s) { return s.find_first_not_of(kSpace) == std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------- exit code

std::optional<std::string> parser_exit_code::parse(std::optional<std::int32_t> code) {
    // No exit code is not an error here; build_value turns the empty result into its "matched
    // nothing" message.
    if (!code) return std::nullopt;
    return std::to_string(*code);
}

// ---------------------------------------------------------------- regex

namespace {

// A compiled expression with its JIT code when the platform has one, and
// the number of its "value" group (0 when it has none).
struct CompiledRegex {
    // The deleter is a function pointer, so it has to be given even for the null state.
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code{nullptr, &pcre2_code_free};
    int value_group = 0;
};

// Compiles for the cache in parser_regex::parse. The pattern goes in with its length and needs no
// terminating NUL. PCRE2_MATCH_INVALID_UTF lets a match run over output with malformed bytes
// instead of failing on them. Throws Error with PCRE2's message and the offset in the pattern.
std::shared_ptr<const CompiledRegex> compile_regex(std::string_view expr) {
    int code_error = 0;
    PCRE2_SIZE offset = 0;
    auto re = std::make_shared<CompiledRegex>();
    re->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(),
                                 PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code_error, &offset, nullptr));
    if (!re->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code_error, buf, sizeof buf);
        throw Error(fmt::format("regex parse error at offset {}: {}", offset, reinterpret_cast<const char*>(buf)));
    }
    // Without JIT support the interpreter matches.
    (void)pcre2_jit_compile(re->code.get(), PCRE2_JIT_COMPLETE);
    // A missing name gives a negative error code. It is folded to 0, which cannot be mistaken for
    // a capture because group 0 is the whole match.
    int named = pcre2_substring_number_from_name(re->code.get(), reinterpret_cast<PCRE2_SPTR>("value"));
    re->value_group = named > 0 ? named : 0;
    return re;
}

}  // namespace

// Returns the trimmed text of the first group that took part in the match: "value", then group 1,
// then the whole match. With `(\d+)%` on "use 42%" the result is "42"; with `\d+%` there is no
// group 1 and it is "42%". No match gives nullopt, while a blank or invalid expression and a
// matching error throw.
std::optional<std::string> parser_regex::parse(std::string_view expr, std::string_view output) {
    if (blank(expr)) throw Error("regex expression is empty");
    thread_local CompiledCache<CompiledRegex> cache;
    // The shared pointer keeps the compiled code alive for this call, whatever the cache does with
    // its entry.
    auto compiled = cache.get(expr, compile_regex);
    pcre2_code* re = compiled->code.get();
    // Sized from the pattern, so the offset vector has room for every group and rc is not 0 on a
    // match.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re, nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(output.data()), output.size(), 0, 0, md.get(), nullptr);
    // The JIT's stack is small; the interpreter's grows on the heap.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(output.data()), output.size(), 0, PCRE2_NO_JIT, md.get(),
                         nullptr);
    }
    // No match is an ordinary result and must be tested before the general `rc < 0` check, since
    // PCRE2 reports it as a negative code too.
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw Error(reinterpret_cast<const char*>(buf));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    std::uint32_t groups = pcre2_get_ovector_count(md.get());
    auto group = [&](std::uint32_t n) -> std::optional<std::string_view> {
        // On a match rc is one more than the highest group that was set. For `(a)|(b)` on "a" rc
        // is 2, so group 2 is refused by the second test; a skipped group below rc is caught by
        // PCRE2_UNSET.
        if (n >= groups || static_cast<int>(n) >= rc || ov[2 * n] == PCRE2_UNSET) return std::nullopt;
        return output.substr(ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
    };
    std::optional<std::string_view> text;
    if (compiled->value_group > 0) text = group(static_cast<std::uint32_t>(compiled->value_group));
    // The fallback depends on whether a group took part, not on its length: a group that matched
    // the empty string is kept and gives empty text.
    if (!text) text = group(1);
    if (!text) text = group(0);
    // Group 0 is set on every match, so `text` holds a value by now. The copy detaches the result
    // from `output`.
    return std::string(trim(*text));
}

// ---------------------------------------------------------------- JSONPath
//
// Queries of RFC 9535: name, wildcard, index, slice and filter selectors,
// child and descendant segments. Function extensions are not supported.

namespace {

using Nodes = std::vector<const json*>;

// The types are recursive: a selector can hold a filter, whose expression holds queries made of
// segments and selectors. The shared pointer to an incomplete Expr breaks that cycle and makes
// copying a Query cheap.
struct Query;
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// `kind` decides which of the other fields count. A missing slice bound stays empty instead of
// getting a default, because the default depends on the sign of `step`.
struct Selector {
    enum Kind { Name, Wildcard, Index, Slice, Filter } kind = Name;
    std::string name;
    std::int64_t index = 0;
    std::optional<std::int64_t> start, end;
    std::int64_t step = 1;
    ExprPtr filter;
};

// The selectors apply to the same input node one after another and their results are joined, so
// `[0,0]` yields the same element twice.
struct Segment {
    bool descendant = false;
    std::vector<Selector> selectors;
};

struct Query {
    bool relative = false;  // "@" instead of "$"
    std::vector<Segment> segments;
    // Selects at most one node: only name and index selectors, no descendants.
    bool singular() const {
        // A bare "$" or "@" has no segments and counts as singular.
        for (auto& s : segments) {
            if (s.descendant || s.selectors.size() != 1) return false;
            if (s.selectors[0].kind != Selector::Name && s.selectors[0].kind != Selector::Index) return false;
        }
        return true;
    }
};

// A comparable: a literal or a singular query.
struct Comparable {
    std::variant<json, Query> v;
};

// One node of a filter's tree. Parentheses leave no node of their own; they show only in how the
// nodes nest.
struct Expr {
    enum Kind { Or, And, Not, Test, Compare } kind = Test;
    std::vector<ExprPtr> args;  // Or, And: operands; Not: one
    Query test;                 // Test
    Comparable lhs, rhs;        // Compare
    std::string op;
};

constexpr std::int64_t kMaxInt = 9007199254740991;  // 2^53 - 1
// Bounds the recursion of SingularScan::value as well as the documents accepted for the full
// parse.
constexpr int kMaxDocumentDepth = 1000;

// The deepest bracket nesting of JSON text, brackets inside strings aside;
// a plain scan, far cheaper than a parse with a callback.
int nesting_depth(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that in "a\"[" the inner quote does not end the
            // string and the bracket is not counted.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Unmatched closers can take the depth below zero and bracket kinds are not paired;
            // the parse that follows judges the syntax.
            --depth;
        }
    }
    return deepest;
}

// A recursive descent parser over one cursor, pos_. Each rule starts at its first character and
// leaves the cursor just past its last one; errors throw, so a half-built query does not reach the
// caller.
class QueryParser {
public:
    explicit QueryParser(std::string_view text) : s_(text) {}

    // The whole text must be the query. Blanks before "$" or after the last segment are errors:
    // "$.a " stops at the blank and fails here.
    Query parse() {
        if (!eat('$')) fail("query must start with '$'");
        Query q = segments(false);
        if (pos_ != s_.size()) fail("unexpected character");
        return q;
    }

private:
    [[noreturn]] void fail(std::string_view why) const {
        throw Error(fmt::format("invalid JSONPath at position {}: {}", pos_, why));
    }
    bool at_end() const { return pos_ >= s_.size(); }
    // Past the end this gives NUL, which lets the rules look ahead without bounds checks of their
    // own.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool eat(char c) {
        if (peek() == c && !at_end()) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool eat(std::string_view t) {
        if (s_.substr(pos_, t.size()) == t) {
            pos_ += t.size();
            return true;
        }
        return false;
    }
    void blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }
    // Bytes from 0x80 up count as name characters, so UTF-8 names pass through whole without being
    // decoded.
    static bool name_first(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Segments after "$" or "@"; blank space may separate them.
    Query segments(bool relative) {
        Query q;
        q.relative = relative;
        for (;;) {
            // Blanks are consumed only when another segment follows. Otherwise the cursor goes
            // back, and the caller decides whether blanks are allowed there.
            auto save = pos_;
            blanks();
            if (peek() == '[' || peek() == '.') {
                q.segments.push_back(segment());
                continue;
            }
            pos_ = save;
            return q;
        }
    }

    Segment segment() {
        Segment seg;
        // Has to be tried before the single dot, which would match the first half of "..".
        if (eat("..")) {
            seg.descendant = true;
            if (peek() == '[') {
                seg.selectors = bracket();
            } else if (eat('*')) {
                seg.selectors.push_back(wildcard());
            } else {
                seg.selectors.push_back(shorthand());
            }
            return seg;
        }
        if (eat('.')) {
            if (eat('*')) {
                seg.selectors.push_back(wildcard());
            } else {
                seg.selectors.push_back(shorthand());
            }
            return seg;
        }
        seg.selectors = bracket();
        return seg;
    }

    static Selector wildcard() {
        Selector sel;
        sel.kind = Selector::Wildcard;
        return sel;
    }

    Selector shorthand() {
        if (!name_first(static_cast<unsigned char>(peek()))) fail("member name expected");
        auto b = pos_;
        while (!at_end() && (name_first(static_cast<unsigned char>(peek())) || digit(peek()))) ++pos_;
        Selector sel;
        sel.name = std::string(s_.substr(b, pos_ - b));
        return sel;
    }

    std::vector<Selector> bracket() {
        if (!eat('[')) fail("'[' expected");
        std::vector<Selector> out;
        for (;;) {
            blanks();
            // After a comma a selector is required, so "[1,]" fails in selector() rather than
            // being read as a list of one.
            out.push_back(selector());
            blanks();
            if (eat(',')) continue;
            if (eat(']')) return out;
            fail("',' or ']' expected");
        }
    }

    // The first character settles the kind, except that an index and a slice can both begin with
    // an integer; the colon after it tells them apart.
    Selector selector() {
        Selector sel;
        char c = peek();
        if (c == '\'' || c == '"') {
            sel.name = string_literal();
            return sel;
        }
        if (eat('*')) {
            sel.kind = Selector::Wildcard;
            return sel;
        }
        if (eat('?')) {
            blanks();
            sel.kind = Selector::Filter;
            sel.filter = logical_or();
            return sel;
        }
        // index or slice
        std::optional<std::int64_t> first;
        // For "1:3" this reads 1 and the colon then makes it the slice start. For ":3" nothing is
        // read and the start stays empty.
        if (c == '-' || digit(c)) first = integer();
        blanks();
        if (peek() != ':') {
            if (!first) fail("selector expected");
            sel.kind = Selector::Index;
            sel.index = *first;
            return sel;
        }
        sel.kind = Selector::Slice;
        sel.start = first;
        eat(':');
        blanks();
        if (peek() == '-' || digit(peek())) sel.end = integer();
        blanks();
        if (eat(':')) {
            blanks();
            if (peek() == '-' || digit(peek())) sel.step = integer();
        }
        return sel;
    }

    // Accepts 0, but neither "-0" nor a leading zero as in "05".
    std::int64_t integer() {
        auto b = pos_;
        bool neg = eat('-');
        if (!digit(peek())) fail("digit expected");
        if (peek() == '0' && (neg || digit(peek(1)))) fail("leading zero in integer");
        std::int64_t v = 0;
        while (digit(peek())) {
            // The range test runs after every digit. The value before this step is at most
            // kMaxInt, so the product stays below about 9.1e16 and fits in 64 bits.
            v = v * 10 + (s_[pos_++] - '0');
            if (v > kMaxInt) {
                // Moves back to the first character so that the message points at the number, not
                // into the middle of it.
                pos_ = b;
                fail("integer out of range");
            }
        }
        return neg ? -v : v;
    }

    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char h = peek();
            int d = digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) fail("hex digit expected");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
        }
        return v;
    }

    // The caller has already seen the opening quote at the cursor. Returns the decoded text as
    // UTF-8, with the cursor past the closing quote.
    std::string string_literal() {
        char quote = s_[pos_++];
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string");
            char c = s_[pos_++];
            if (c == quote) return out;
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash at the very end yields NUL, which falls to the default case and fails.
            char e = at_end() ? '\0' : s_[pos_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '/': out += '/'; break;
                case '\\': out += '\\'; break;
                case '\'':
                case '"':
                    // Only the quote that delimits the string may be escaped: 'it\'s' is accepted,
                    // "it\'s" is not.
                    if (e != quote) fail("invalid escape");
                    out += e;
                    break;
                case 'u': {
                    auto cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!eat("\\u")) fail("high surrogate without its pair");
                        auto lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("invalid surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    utf8_util::append(out, static_cast<char32_t>(cp));
                    break;
                }
                default: fail("invalid escape");
            }
        }
    }

    // ---- filter expressions

    ExprPtr logical_or() {
        // Parentheses and filters nested inside filters both come back through here, so this one
        // counter bounds the parser's recursion and the depth of the tree that truth() later
        // walks.
        if (++depth_ > kMaxNesting) fail("filter nested too deeply");
        // Gives the level back on return and on throw alike, so the counter measures nesting and
        // not the number of filters.
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth_};
        auto first = logical_and();
        blanks();
        // A lone operand is returned as it is, without an Or node around it. A single "|" gets
        // past this test but not past the loop's "||", and the caller then fails on the leftover
        // character.
        if (peek() != '|') return first;
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Or;
        e->args.push_back(first);
        while (eat("||")) {
            blanks();
            e->args.push_back(logical_and());
            blanks();
        }
        return e;
    }

    // Sits between logical_or and basic, which makes "&&" bind tighter: `a || b && c` becomes
    // Or(a, And(b, c)).
    ExprPtr logical_and() {
        auto first = basic();
        blanks();
        if (peek() != '&') return first;
        auto e = std::make_shared<Expr>();
        e->kind = Expr::And;
        e->args.push_back(first);
        while (eat("&&")) {
            blanks();
            e->args.push_back(basic());
            blanks();
        }
        return e;
    }

    ExprPtr basic() {
        // A "!" negates a parenthesised expression or a single query. It does not negate a bare
        // comparison, which needs parentheses: `!(@.a == 1)`.
        if (peek() == '!' && peek(1) != '=') {
            ++pos_;
            blanks();
            auto e = std::make_shared<Expr>();
            e->kind = Expr::Not;
            if (eat('(')) {
                blanks();
                e->args.push_back(logical_or());
                blanks();
                if (!eat(')')) fail("')' expected");
            } else {
                e->args.push_back(test_query());
            }
            return e;
        }
        if (eat('(')) {
            blanks();
            auto inner = logical_or();
            blanks();
            if (!eat(')')) fail("')' expected");
            return inner;
        }
        // A query alone is an existence test, unless a comparison follows.
        auto save = pos_;
        if (peek() == '@' || peek() == '$') {
            auto test = test_query();
            auto after = pos_;
            blanks();
            if (!comparison_op_ahead()) {
                // Gives back the blanks that were skipped while looking for an operator.
                pos_ = after;
                return test;
            }
            // Reads the query again through comparable(), which also demands that it be singular.
            // So `?@.*` is a valid existence test while `?@.* == 1` is refused.
            pos_ = save;
        }
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Compare;
        e->lhs = comparable();
        blanks();
        e->op = comparison_op();
        blanks();
        e->rhs = comparable();
        return e;
    }

    bool comparison_op_ahead() const {
        auto t = s_.substr(pos_, 2);
        return t == "==" || t == "!=" || t == "<=" || t == ">=" || peek() == '<' || peek() == '>';
    }

    std::string comparison_op() {
        // The two-character operators come first; otherwise "<=" would be taken as "<" and leave a
        // stray "=".
        for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
            if (eat(op)) return std::string(op);
        }
        fail("comparison operator expected");
    }

    ExprPtr test_query() {
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Test;
        if (eat('@')) {
            e->test = segments(true);
        } else if (eat('$')) {
            e->test = segments(false);
        } else if (name_first(static_cast<unsigned char>(peek()))) {
            fail("function extensions are not supported");
        } else {
            fail("filter expression expected");
        }
        return e;
    }

    // Reads one side of a comparison. The singular rule means a query side stands for one node at
    // most, so value_of can use the first node without dropping others.
    Comparable comparable() {
        char c = peek();
        if (c == '@' || c == '$') {
            ++pos_;
            Query q = segments(c == '@');
            if (!q.singular()) fail("a comparison needs a singular query");
            return {q};
        }
        if (c == '\'' || c == '"') return {json(string_literal())};
        if (eat("true")) return {json(true)};
        if (eat("false")) return {json(false)};
        if (eat("null")) return {json(nullptr)};
        if (c == '-' || digit(c)) return {number()};
        if (name_first(static_cast<unsigned char>(c))) fail("function extensions are not supported");
        fail("comparable expected");
    }

    // Walks the number by hand to find its end and check its form, then lets the JSON parser
    // convert it. A literal too large for a double, such as 1e999, is discarded there and reported
    // as invalid.
    json number() {
        auto b = pos_;
        eat('-');
        if (peek() == '0' && digit(peek(1))) fail("leading zero in number");
        if (!digit(peek())) fail("digit expected");
        while (digit(peek())) ++pos_;
        bool real = false;
        if (peek() == '.') {
            real = true;
            ++pos_;
            if (!digit(peek())) fail("digit expected");
            while (digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            real = true;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digit(peek())) fail("digit expected");
            while (digit(peek())) ++pos_;
        }
        auto text = s_.substr(b, pos_ - b);
        auto v = json::parse(text, nullptr, false);
        if (v.is_discarded()) fail("invalid number");
        if (real && v.is_number_integer()) v = v.get<double>();
        return v;
    }

    // The 65th nested level fails.
    static constexpr int kMaxNesting = 64;
    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Runs a parsed query against one document. The nodes it returns are pointers into that document,
// so the document must outlive them and stay unchanged.
class Evaluator {
public:
    explicit Evaluator(const json& root) : root_(root) {}

    // Feeds the node list through the segments, each taking the previous one's output. Once the
    // list is empty it stays empty. A "$" query inside a filter starts again at the document root,
    // whatever `current` is.
    Nodes run(const Query& q, const json& current) const {
        Nodes nodes{q.relative ? &current : &root_};
        for (auto& seg : q.segments) {
            Nodes next;
            for (auto* n : nodes) {
                if (seg.descendant) {
                    visit(*n, [&](const json& d) { select_all(seg, d, next); });
                } else {
                    select_all(seg, *n, next);
                }
            }
            nodes = std::move(next);
        }
        return nodes;
    }

private:
    // The node, then its descendants, in document order; no recursion, so a
    // deeply nested document cannot exhaust the stack.
    static void visit(const json& root, const std::function<void(const json&)>& f) {
        std::vector<const json*> stack{&root};
        while (!stack.empty()) {
            const json* n = stack.back();
            stack.pop_back();
            f(*n);
            if (n->is_array() || n->is_object()) {
                std::vector<const json*> children;
                for (auto& c : *n) children.push_back(&c);
                // The children go on in reverse so that the first is popped next. For [[1],2] the
                // visits are the root, [1], 1 and then 2.
                stack.insert(stack.end(), children.rbegin(), children.rend());
            }
        }
    }

    void select_all(const Segment& seg, const json& n, Nodes& out) const {
        for (auto& sel : seg.selectors) select(sel, n, out);
    }

    // Appends what one selector picks from one node. A selector that does not suit the node's
    // type, such as a name on an array, picks nothing and is not an error.
    void select(const Selector& sel, const json& n, Nodes& out) const {
        switch (sel.kind) {
            case Selector::Name:
                if (n.is_object()) {
                    auto it = n.find(sel.name);
                    if (it != n.end()) out.push_back(&*it);
                }
                return;
            case Selector::Wildcard:
                if (n.is_array() || n.is_object()) {
                    // nlohmann::json keeps object members sorted by key, so they come in key order
                    // and not in the order of the text. This matters because parse() reports the
                    // first node.
                    for (auto& c : n) out.push_back(&c);
                }
                return;
            case Selector::Index:
                if (n.is_array()) {
                    auto size = static_cast<std::int64_t>(n.size());
                    // Negative indexes count from the end: with three elements -1 becomes 2, while
                    // -4 becomes -1 and selects nothing.
                    auto i = sel.index < 0 ? size + sel.index : sel.index;
                    if (i >= 0 && i < size) out.push_back(&n[static_cast<std::size_t>(i)]);
                }
                return;
            case Selector::Slice: slice(sel, n, out); return;
            case Selector::Filter:
                if (n.is_array() || n.is_object()) {
                    for (auto& c : n) {
                        // Each child in turn becomes "@" for the filter.
                        if (truth(*sel.filter, c)) out.push_back(&c);
                    }
                }
                return;
        }
    }

    static void slice(const Selector& sel, const json& n, Nodes& out) {
        // A step of 0 selects nothing; without this test the second loop would not advance.
        if (!n.is_array() || sel.step == 0) return;
        auto len = static_cast<std::int64_t>(n.size());
        // Turns a bound counted from the end into a position; the result may still lie outside the
        // array and is clamped below.
        auto norm = [&](std::int64_t i) { return i >= 0 ? i : len + i; };
        auto step = sel.step;
        if (step > 0) {
            // Both bounds are clamped to 0..len, with `hi` exclusive. For [1:9:2] on four elements
            // lo is 1 and hi is 4, giving elements 1 and 3.
            auto lo = std::min(std::max(norm(sel.start.value_or(0)), std::int64_t{0}), len);
            auto hi = std::min(std::max(sel.end ? norm(*sel.end) : len, std::int64_t{0}), len);
            for (auto i = lo; i < hi; i += step) out.push_back(&n[static_cast<std::size_t>(i)]);
        } else {
            // Going down, `hi` is the inclusive start and `lo` the exclusive end, so the range is
            // -1..len-1 and -1 lets element 0 be reached. For [::-1] on five elements hi is 4 and
            // lo is -1, giving 4, 3, 2, 1, 0. An empty array gives -1 for both and no steps.
            auto hi = std::min(std::max(sel.start ? norm(*sel.start) : len - 1, std::int64_t{-1}), len - 1);
            auto lo = std::min(std::max(sel.end ? norm(*sel.end) : -len - 1, std::int64_t{-1}), len - 1);
            for (auto i = hi; i > lo; i += step) out.push_back(&n[static_cast<std::size_t>(i)]);
        }
    }

    // Works together with run(): a filter evaluates its queries through run(), which comes back
    // here for filters inside those queries. Or and And stop at the first operand that decides the
    // result.
    bool truth(const Expr& e, const json& current) const {
        switch (e.kind) {
            case Expr::Or:
                for (auto& a : e.args) {
                    if (truth(*a, current)) return true;
                }
                return false;
            case Expr::And:
                for (auto& a : e.args) {
                    if (!truth(*a, current)) return false;
                }
                return true;
            case Expr::Not: return !truth(*e.args[0], current);
            // Tests that a node exists, not what it holds: `?@.a` is true for a member "a" whose
            // value is false or null.
            case Expr::Test: return !run(e.test, current).empty();
            case Expr::Compare: return compare(e.op, value_of(e.lhs, current), value_of(e.rhs, current));
        }
        return false;
    }

    // A literal, the node of a singular query, or nothing.
    std::optional<json> value_of(const Comparable& c, const json& current) const {
        if (auto* lit = std::get_if<json>(&c.v)) return *lit;
        auto nodes = run(std::get<Query>(c.v), current);
        // An empty result is kept apart from a JSON null, and equal() and less() treat the two
        // differently.
        if (nodes.empty()) return std::nullopt;
        return *nodes.front();
    }

    static bool equal(const std::optional<json>& a, const std::optional<json>& b) {
        // Two absent sides are equal, and an absent side differs from any value. So `@.a == @.b`
        // holds when neither member exists, and `@.a == null` fails when "a" is missing.
        if (!a || !b) return !a && !b;
        // Numbers are compared as doubles, so 1 equals 1.0.
        if (a->is_number() && b->is_number()) return a->get<double>() == b->get<double>();
        return *a == *b;
    }
    static bool less(const std::optional<json>& a, const std::optional<json>& b) {
        // Only two numbers or two strings have an order. Other pairs are not less in either
        // direction, so "<" and ">" are both false for them.
        if (!a || !b) return false;
        if (a->is_number() && b->is_number()) return a->get<double>() < b->get<double>();
        if (a->is_string() && b->is_string()) return a->get_ref<const std::string&>() < b->get_ref<const std::string&>();
        return false;
    }
    static bool compare(const std::string& op, const std::optional<json>& a, const std::optional<json>& b) {
        if (op == "==") return equal(a, b);
        if (op == "!=") return !equal(a, b);
        if (op == "<") return less(a, b);
        if (op == ">") return less(b, a);
        // Built from less or equal, so values without an order can still satisfy "<=" by being
        // equal: `true <= true` holds.
        if (op == "<=") return less(a, b) || equal(a, b);
        return less(b, a) || equal(a, b);
    }

    const json& root_;
};

// A strict scan of the document for a singular query of names and
// non-negative indexes: it checks the whole text without building a tree and
// notes where the selected value lies (the last of duplicate names, as the
// parser keeps). Whenever it is not sure that the parser would read the text
// the same way it gives up, and the full parse decides.
class SingularScan {
public:
    // Keeps a view of the text and a reference to the query; both must outlive the scan and
    // `found`.
    SingularScan(std::string_view text, const Query& query) : s_(text), q_(query) {}

    static bool applies(const Query& q) {
        if (q.relative || !q.singular()) return false;
        for (auto& seg : q.segments) {
            // A negative index needs the array's length, which a single forward pass does not know
            // when it reaches the elements.
            if (seg.selectors[0].kind == Selector::Index && seg.selectors[0].index < 0) return false;
        }
        return true;
    }

    // False: give up. True: `found` holds the selected value's text, if any.
    bool run() {
        // Starts at depth 0 with segment 0 as the next to match. For `$.a[1]` on {"a":[5,7]}, key
        // "a" passes on segment 1, element 1 passes on 2, which equals the segment count, and
        // `found` becomes "7".
        ws();
        if (!value(0, 0)) return false;
        ws();
        // Text after the value means the document is not valid JSON; giving up leaves the error
        // message to the full parse.
        return pos_ == s_.size();
    }
    std::optional<std::string_view> found;

private:
    // Larger than any real segment index, so it cannot equal the segment count tested in value().
    static constexpr std::size_t kOff = static_cast<std::size_t>(-1);

    void ws() {
        const char* d = s_.data();
        std::size_t i = pos_;
        const std::size_t n = s_.size();
        while (i < n && (d[i] == ' ' || d[i] == '\n' || d[i] == '\r' || d[i] == '\t')) ++i;
        pos_ = i;
    }
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    std::size_t digits() {
        auto b = pos_;
        while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        return pos_ - b;
    }
    bool number() {
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
        std::size_t n = 0;
        // A leading zero ends the integer part. For "01" the 1 is left over, and the caller gives
        // up when it finds neither a separator nor the end.
        if (s_[pos_] == '0') {
            ++pos_;
            n = 1;
        } else {
            n = digits();
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            auto f = digits();
            if (f == 0) return false;
            n += f;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            auto e = digits();
            // Exponents that may overflow or underflow are the parser's call.
            if (e == 0 || e > 2) return false;
        }
        return n <= 300;
    }
    // A string; its raw body in `body`, and whether it had escapes.
    bool string(std::string_view& body, bool& escaped) {
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        const auto b = ++pos_;
        bool high = false;
        escaped = false;
        const char* d = s_.data();
        const std::size_t size = s_.size();
        for (;;) {
            // The plain run up to a quote, a backslash or a control character.
            std::size_t i = pos_;
            unsigned char c = 0;
            while (i < size) {
                c = static_cast<unsigned char>(d[i]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                // Remembers whether there was a byte outside ASCII, so that plain ASCII strings
                // can skip the UTF-8 check at the end.
                high |= c >= 0x80;
                ++i;
            }
            pos_ = i;
            if (pos_ >= size) return false;
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                escaped = true;
                if (++pos_ >= s_.size()) return false;
                switch (s_[pos_]) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                    case 'u': {
                        // The cursor is on the "u", so the four digits sit at pos_ + 1 to pos_ + 4
                        // and the last must lie inside the text.
                        if (pos_ + 4 >= s_.size()) return false;
                        unsigned v = 0;
                        for (int k = 1; k <= 4; ++k) {
                            char h = s_[pos_ + k];
                            unsigned x = digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : 16;
                            if (x == 16) return false;
                            v = v * 16 + x;
                        }
                        // Surrogate pairs are the parser's call.
                        if (v >= 0xD800 && v <= 0xDFFF) return false;
                        pos_ += 4;
                        break;
                    }
                    default: return false;
                }
            }
            ++pos_;
        }
        body = s_.substr(b, pos_ - b);
        ++pos_;
        return !high || utf8_util::is_valid(body);
    }
    // `seg`: the next segment to match when this value lies on the query's
    // path, kOff otherwise.
    bool value(int depth, std::size_t seg) {
        // The scan recurses once per level, and this bound limits the stack it uses.
        if (depth > kMaxDocumentDepth) return false;
        if (seg == q_.segments.size()) {
            // The path ends at this value. It is scanned again as an ordinary value to find its
            // end, and the text in between is noted. For the query "$" this is the whole document.
            const auto b = pos_;
            if (!value(depth, kOff)) return false;
            found = s_.substr(b, pos_ - b);
            return true;
        }
        if (pos_ >= s_.size()) return false;
        // Null when the value is off the path; it is then still checked for syntax, but nothing in
        // it can be selected.
        const Selector* sel = seg == kOff ? nullptr : &q_.segments[seg].selectors[0];
        switch (s_[pos_]) {
            case '{': {
                ++pos_;
                ws();
                if (pos_ < s_.size() && s_[pos_] == '}') {
                    ++pos_;
                    return true;
                }
                for (;;) {
                    std::string_view key;
                    bool escaped = false;
                    ws();
                    if (!string(key, escaped)) return false;
                    std::size_t next = kOff;
                    if (sel && sel->kind == Selector::Name) {
                        // The key is compared in its raw form. An escaped key could decode to the
                        // wanted name, so this leaves the decision to the parser.
                        if (escaped) return false;
                        if (key == sel->name) {
                            next = seg + 1;
                            // The reset matters when the later value lacks the rest of the path.
                            // For `$.a.b` on {"a":{"b":1},"a":{}} the result must be nothing, not
                            // 1.
                            found.reset();  // a later duplicate replaces the earlier value
                        }
                    }
                    ws();
                    if (pos_ >= s_.size() || s_[pos_] != ':') return false;
                    ++pos_;
                    ws();
                    if (!value(depth + 1, next)) return false;
                    ws();
                    if (pos_ >= s_.size()) return false;
                    if (s_[pos_] == ',') {
                        ++pos_;
                        continue;
                    }
                    if (s_[pos_] != '}') return false;
                    ++pos_;
                    return true;
                }
            }
            case '[': {
                ++pos_;
                ws();
                if (pos_ < s_.size() && s_[pos_] == ']') {
                    ++pos_;
                    return true;
                }
                for (std::int64_t i = 0;; ++i) {
                    ws();
                    // An index segment can match only here and a name segment only in an object.
                    // Where the document has another type, the contents go off the path and
                    // `found` stays empty.
                    std::size_t next = (sel && sel->kind == Selector::Index && sel->index == i) ? seg + 1 : kOff;
                    if (!value(depth + 1, next)) return false;
                    ws();
                    if (pos_ >= s_.size()) return false;
                    if (s_[pos_] == ',') {
                        ++pos_;
                        continue;
                    }
                    if (s_[pos_] != ']') return false;
                    ++pos_;
                    return true;
                }
            }
            case '"': {
                std::string_view body;
                bool escaped = false;
                return string(body, escaped);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    std::string_view s_;
    const Query& q_;
    std::size_t pos_ = 0;
};

// A string gives its own text, trimmed and without quotes. Anything else gives compact JSON, so
// null becomes "null" and an array stays JSON text. The replace handler keeps the dump from
// throwing on malformed UTF-8.
std::optional<std::string> node_text(const nlohmann::json& node) {
    if (node.is_string()) return std::string(trim(node.get_ref<const std::string&>()));
    return node.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Returns the first selected node as text, or nullopt when the query selects nothing. Throws Error
// for a blank expression, a bad document or a bad query; when the last two are both bad, the
// document's error is the one reported.
std::optional<std::string> parser_json_path::parse(std::string_view expr, std::string_view output) {
    if (blank(expr)) throw Error("JSONPath expression is empty");
    // Also drops form feeds and vertical tabs at the ends, which JSON does not count as blank
    // space and the parser would reject.
    auto text = trim(output);
    thread_local CompiledCache<Query> queries;
    auto make_query = [](std::string_view e) { return std::make_shared<const Query>(QueryParser(e).parse()); };
    std::shared_ptr<const Query> cached;
    try {
        cached = queries.get(expr, make_query);
    } catch (const std::exception&) {
        // Reported below, after the document's own errors.
    }
    if (cached && SingularScan::applies(*cached)) {
        SingularScan scan(text, *cached);
        if (scan.run()) {
            // The scan accepted the whole text, so an empty `found` is a real answer and needs no
            // full parse.
            if (!scan.found) return std::nullopt;
            auto node = nlohmann::json::parse(*scan.found, nullptr, false);
            // If the piece does not parse by itself, control falls through to the full parse,
            // which settles the result.
            if (!node.is_discarded()) return node_text(node);
        }
    }
    // A bound on nesting keeps every later walk and the dump off the stack's edge.
    if (nesting_depth(text) > kMaxDocumentDepth) {
        throw Error(fmt::format("JSON nested deeper than {} levels", kMaxDocumentDepth));
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    // The query failed to compile earlier. Compiling again outside the try lets its error reach
    // the caller, now that the document is known to be valid.
    if (!cached) cached = queries.get(expr, make_query);
    auto nodes = Evaluator(doc).run(*cached, doc);
    if (nodes.empty()) return std::nullopt;
    // The nodes point into `doc`, so the text is made before `doc` goes out of scope.
    return node_text(*nodes.front());
}

// ---------------------------------------------------------------- build_value

JobIndicatorValue build_value(const CollectContext& ctx, std::optional<std::int32_t> exit_code,
                              std::string_view raw_output) {
    // Output that is not UTF-8 is read with U+FFFD in place of bad bytes.
    std::string lossy;
    // `output` may come to view `lossy`, so `lossy` is declared at this level to live as long as
    // the extractors need it.
    std::string_view output = raw_output;
    if (!utf8_util::is_valid(raw_output)) {
        lossy = utf8_util::to_lossy(raw_output);
        output = lossy;
    }
    auto type = ctx.parser_type();
    std::optional<std::string> text;
    // Errors in extraction and in the transform are caught separately, so the message tells the
    // user which of the two expressions to fix. An unknown parser type is reported through the
    // first handler.
    try {
        switch (type) {
            case 1: text = parser_exit_code::parse(exit_code); break;
            case 2: text = parser_regex::parse(ctx.parse_expr(), output); break;
            case 3: text = parser_json_path::parse(ctx.parse_expr(), output); break;
            default: throw Error(fmt::format("unknown parser type ({})", type));
        }
    } catch (const std::exception& e) {
        return ctx.new_value(std::nullopt, false, fmt::format("parse expression is invalid, fix it and retry: {}", e.what()));
    }
    // Tests for a missing result only. An extractor that found empty text has succeeded, and the
    // empty text goes on to the transform.
    if (!text) {
        return ctx.new_value(std::nullopt, false,
                             "command succeeded but the parse expression matched nothing; check the expression "
                             "against the command output");
    }
    try {
        // A blank transform passes the text through unchanged. The call sits inside the try
        // because a script can fail on this particular value even if it compiles.
        return ctx.new_value(parser_transform::transform(ctx.transform_expr(), *text), true, std::nullopt);
    } catch (const std::exception& e) {
        return ctx.new_value(std::nullopt, false, fmt::format("value transform script failed, fix it and retry: {}", e.what()));
    }
}

}  // namespace velmora
