/*
 * Lists the definitions and references in a source file by parsing it with tree-sitter and running
 * a query written for its language. The specs table ties each language name to a grammar and a
 * query; bundle_for compiles that pair on first use and keeps it for the life of the program.
 * extract_file takes the language from the path, reads and checks the text, then turns captures
 * named def. or ref. into symbols. Files with no known language give an empty list, while files
 * that cannot be opened or are not UTF-8 throw.
 */
#include "ai/code_index/extract.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/code_index/walker.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

extern "C" {
// Declared by hand with C linkage, so the names must match the symbols of the linked grammars. A
// new language needs a declaration here and a row in specs().
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_hcl();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_lua();
const TSLanguage* tree_sitter_make();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_powershell();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_toml();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_yaml();
}

namespace velmora::code_index::extract {

namespace {

// ERROR is the node tree-sitter itself creates for text it cannot parse, so this query does not
// depend on a grammar's own node names.
constexpr std::string_view kFallbackQuery = "(ERROR) @def.error";

// One pattern per line: build_bundle relies on the line breaks to cut the faulty pattern out for
// its warning.
std::string lines(std::initializer_list<std::string_view> patterns) {
    std::string out;
    for (auto p : patterns) {
        out += p;
        out += '\n';
    }
    return out;
}

// Shared by the typescript and tsx rows, which copy it on the first specs() call; that call must
// come after this constant is initialised. A name can be captured twice: in class Foo {} the node
// Foo matches both def.class and ref.type.
const std::string kTypescriptQuery = lines({
    "(function_declaration name: (identifier) @def.function)",
    "(generator_function_declaration name: (identifier) @def.function)",
    "(method_definition name: (property_identifier) @def.method)",
    "(class_declaration name: (type_identifier) @def.class)",
    "(interface_declaration name: (type_identifier) @def.interface)",
    "(type_alias_declaration name: (type_identifier) @def.type)",
    "(enum_declaration name: (identifier) @def.enum)",
    "(lexical_declaration (variable_declarator name: (identifier) @def.variable))",
    "(call_expression function: (identifier) @ref.call)",
    "(call_expression function: (member_expression property: (property_identifier) @ref.call))",
    "(type_identifier) @ref.type",
});

// name must equal what walker::language_for_path returns, because bundle_for compares the two
// exactly. language is a function pointer, called only when the bundle is built.
struct LanguageSpec {
    std::string_view name;
    const TSLanguage* (*language)();
    std::string query;
};

const std::vector<LanguageSpec>& specs() {
    // The part of a capture name after def. or ref. becomes the symbol's kind, so renaming a
    // capture changes the output. For functions and classes the capture sits on the name, not on
    // the whole definition. A Python call a.b() is recorded as b. Quoted YAML keys keep their
    // quotes because the scalar node includes them, while JSON keys come from string_content,
    // without quotes.
    static const std::vector<LanguageSpec> all = {
        {"c", tree_sitter_c,
         lines({"(function_definition (function_declarator (identifier) @def.function))",
                "(struct_specifier (type_identifier) @def.struct)", "(enum_specifier (type_identifier) @def.enum)",
                "(call_expression (identifier) @ref.call)", "(type_identifier) @ref.type"})},
        {"cpp", tree_sitter_cpp,
         lines({"(function_definition (function_declarator (identifier) @def.function))",
                "(function_definition (function_declarator (qualified_identifier (identifier) @def.function)))",
                "(class_specifier (type_identifier) @def.class)", "(struct_specifier (type_identifier) @def.struct)",
                "(enum_specifier (type_identifier) @def.enum)", "(call_expression (identifier) @ref.call)",
                "(type_identifier) @ref.type"})},
        {"go", tree_sitter_go,
         lines({"(function_declaration name: (identifier) @def.function)",
                "(method_declaration name: (field_identifier) @def.method)",
                "(type_declaration (type_spec name: (type_identifier) @def.type))",
                "(call_expression function: (identifier) @ref.call)",
                "(call_expression function: (selector_expression field: (field_identifier) @ref.call))",
                "(type_identifier) @ref.type"})},
        {"rust", tree_sitter_rust,
         lines({"(function_item name: (identifier) @def.function)",
                "(struct_item name: (type_identifier) @def.struct)", "(enum_item name: (type_identifier) @def.enum)",
                "(trait_item name: (type_identifier) @def.trait)", "(mod_item name: (identifier) @def.module)",
                "(impl_item type: (type_identifier) @def.impl)", "(const_item name: (identifier) @def.const)",
                "(static_item name: (identifier) @def.static)", "(type_item name: (type_identifier) @def.type)",
                "(call_expression function: (identifier) @ref.call)",
                "(call_expression function: (field_expression field: (field_identifier) @ref.call))",
                "(type_identifier) @ref.type"})},
        {"python", tree_sitter_python,
         lines({"(function_definition name: (identifier) @def.function)",
                "(class_definition name: (identifier) @def.class)", "(call function: (identifier) @ref.call)",
                "(call function: (attribute attribute: (identifier) @ref.call))"})},
        {"javascript", tree_sitter_javascript,
         lines({"(function_declaration name: (identifier) @def.function)",
                "(generator_function_declaration name: (identifier) @def.function)",
                "(method_definition name: (property_identifier) @def.method)",
                "(class_declaration name: (identifier) @def.class)",
                "(lexical_declaration (variable_declarator name: (identifier) @def.variable))",
                "(call_expression function: (identifier) @ref.call)",
                "(call_expression function: (member_expression property: (property_identifier) @ref.call))"})},
        {"typescript", tree_sitter_typescript, kTypescriptQuery},
        {"tsx", tree_sitter_tsx, kTypescriptQuery},
        {"java", tree_sitter_java,
         lines({"(class_declaration (identifier) @def.class)", "(interface_declaration (identifier) @def.interface)",
                "(enum_declaration (identifier) @def.enum)", "(method_declaration (identifier) @def.method)",
                "(constructor_declaration (identifier) @def.constructor)",
                "(method_invocation (identifier) @ref.call)"})},
        {"ruby", tree_sitter_ruby,
         lines({"(method (identifier) @def.method)", "(singleton_method (identifier) @def.method)",
                "(class (constant) @def.class)", "(module (constant) @def.module)", "(call (identifier) @ref.call)"})},
        {"php", tree_sitter_php,
         lines({"(function_definition (name) @def.function)", "(method_declaration (name) @def.method)",
                "(class_declaration (name) @def.class)", "(interface_declaration (name) @def.interface)",
                "(function_call_expression (name) @ref.call)"})},
        {"lua", tree_sitter_lua,
         lines({"(function_declaration (identifier) @def.function)", "(function_call (identifier) @ref.call)"})},
        {"bash", tree_sitter_bash,
         lines({"(function_definition name: (word) @def.function)", "(command name: (command_name) @ref.call)"})},
        {"powershell", tree_sitter_powershell,
         lines({"(function_statement (function_name) @def.function)", "(command (command_name) @ref.call)"})},
        {"json", tree_sitter_json, lines({"(pair key: (string (string_content) @def.key))"})},
        {"yaml", tree_sitter_yaml,
         lines({"(block_mapping_pair key: (flow_node (plain_scalar (string_scalar) @def.key)))",
                "(block_mapping_pair key: (flow_node (double_quote_scalar) @def.key))",
                "(block_mapping_pair key: (flow_node (single_quote_scalar) @def.key))"})},
        {"toml", tree_sitter_toml,
         lines({"(table (bare_key) @def.table)", "(table_array_element (bare_key) @def.table)",
                "(pair (bare_key) @def.key)"})},
        {"hcl", tree_sitter_hcl,
         lines({"(block (identifier) @def.block)", "(attribute (identifier) @def.attr)",
                "(function_call (identifier) @ref.call)"})},
        {"make", tree_sitter_make,
         lines({"(rule (targets) @def.target)", "(variable_assignment (word) @def.variable)"})},
    };
    return all;
}

std::string_view query_error_name(TSQueryError e) {
    switch (e) {
    case TSQueryErrorSyntax: return "syntax error";
    case TSQueryErrorNodeType: return "invalid node type";
    case TSQueryErrorField: return "invalid field";
    case TSQueryErrorCapture: return "invalid capture";
    case TSQueryErrorStructure: return "impossible pattern";
    case TSQueryErrorLanguage: return "incompatible language";
    default: return "error";
    }
}

}  // namespace

// Compiles the query for the grammar. On failure it logs the faulty line and compiles
// kFallbackQuery instead, so one bad pattern does not stop indexing. The returned query is a raw
// pointer that is not freed here, and it is null when the fallback fails too, so users must test
// it.
Bundle build_bundle(const TSLanguage* language, std::string_view query) {
    std::uint32_t offset = 0;
    TSQueryError err = TSQueryErrorNone;
    TSQuery* q = ts_query_new(language, query.data(), static_cast<std::uint32_t>(query.size()), &offset, &err);
    if (q) return {language, q, false};
    // Finds the start of the line that holds offset. With the lines aa, bb and cc joined by line
    // breaks, an error at offset 4 searches back from 3, finds the break at 2 and starts at 3; the
    // end is the break at 5, which leaves bb. Searching from offset - 1 keeps this right when
    // offset is itself a line break.
    std::size_t line_start = query.rfind('\n', offset == 0 ? 0 : offset - 1);
    line_start = line_start == std::string_view::npos || offset == 0 ? 0 : line_start + 1;
    auto line_end = query.find('\n', offset);
    spdlog::warn("[ai] code_index query compile failed: {} at offset {} in {}", query_error_name(err), offset,
                 query.substr(line_start, line_end == std::string_view::npos ? line_end : line_end - line_start));
    // This call overwrites offset and err, so the warning has to come first.
    q = ts_query_new(language, kFallbackQuery.data(), static_cast<std::uint32_t>(kFallbackQuery.size()), &offset, &err);
    return {language, q, true};
}

// Names come in table order and point to string literals, so the views stay valid.
const std::vector<std::string_view>& bundle_languages() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& s : specs()) out.push_back(s.name);
        return out;
    }();
    return names;
}

// Returns null for an unknown language. Otherwise the pointer stays valid until the program ends
// and refers to a shared bundle that callers must not free.
const Bundle* bundle_for(std::string_view language) {
    // One slot per language, each built once on first use.
    struct Slot {
        std::once_flag once;
        Bundle bundle;
    };
    // Sized at construction because once_flag can be neither copied nor moved, so the vector could
    // not grow later. Slot i belongs to row i of specs().
    static std::vector<Slot> slots(specs().size());
    const auto& all = specs();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name != language) continue;
        // Threads asking for the same language wait for the one build, while other languages go
        // ahead. A fallback bundle is kept as well, so its warning is not repeated for each file.
        std::call_once(slots[i].once, [&] { slots[i].bundle = build_bundle(all[i].language(), all[i].query); });
        return &slots[i].bundle;
    }
    return nullptr;
}

std::vector<Symbol> extract_file(const std::filesystem::path& path, std::string_view label) {
    auto language = walker::language_for_path(path);
    if (!language) return {};
    const Bundle* bundle = bundle_for(*language);
    if (!bundle || !bundle->query) return {};

    // Binary mode keeps line endings as they are, so offsets refer to the file's own bytes.
    std::ifstream in(path, std::ios::binary);
    // A failed open may leave errno at 0; the message then falls back to ENOENT.
    if (!in) throw Error(fmt::format("{}: {}", path.native(), std::strerror(errno ? errno : ENOENT)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error(fmt::format("{}: read failed", path.native()));
    if (auto bad = utf8_util::first_invalid(text); bad != std::string::npos)
        throw Error(fmt::format("{}: stream did not contain valid UTF-8 (invalid byte at offset {})", path.native(), bad));

    std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), &ts_parser_delete);
    // Fails when the grammar was generated for an ABI version outside the range this library
    // accepts.
    if (!ts_parser_set_language(parser.get(), bundle->language))
        throw Error(fmt::format("Incompatible language version {}. Expected minimum {}, maximum {}",
                                ts_language_abi_version(bundle->language), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                                TREE_SITTER_LANGUAGE_VERSION));
    // The null argument means no earlier tree, so the text is parsed from scratch. Broken source
    // still gives a tree, with ERROR nodes in it, so the intact parts can yield symbols.
    std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())),
        &ts_tree_delete);
    if (!tree) return {};

    std::string file(label);
    // A label with backslashes, as Windows paths have, gives the same file name in the symbols as
    // one with slashes.
    std::replace(file.begin(), file.end(), '\\', '/');
    std::unique_ptr<TSQueryCursor, decltype(&ts_query_cursor_delete)> cursor(ts_query_cursor_new(),
                                                                              &ts_query_cursor_delete);
    ts_query_cursor_exec(cursor.get(), bundle->query, ts_tree_root_node(tree.get()));
    std::vector<Symbol> out;
    TSQueryMatch match;
    while (ts_query_cursor_next_match(cursor.get(), &match)) {
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            const TSQueryCapture& cap = match.captures[i];
            std::uint32_t len = 0;
            const char* name_ptr = ts_query_capture_name_for_id(bundle->query, cap.index, &len);
            std::string_view cap_name(name_ptr, len);
            if (cap_name.size() < 4) continue;
            bool def = cap_name.starts_with("def.");
            if (!def && !cap_name.starts_with("ref.")) continue;
            std::uint32_t start = ts_node_start_byte(cap.node), end = ts_node_end_byte(cap.node);
            // Nodes carry byte offsets; they are checked first because the view below must stay
            // inside text.
            if (end > text.size() || start > end) continue;
            std::string_view node_text(text.data() + start, end - start);
            if (!utf8_util::is_valid(node_text)) continue;
            auto trimmed = utf8_util::trim(node_text);
            if (trimmed.empty()) continue;
            out.push_back({file, std::string(trimmed), std::string(cap_name.substr(4)),
                           static_cast<std::uint64_t>(ts_node_start_point(cap.node).row) + 1, def});
        }
    }
    return out;
}

}  // namespace velmora::code_index::extract
