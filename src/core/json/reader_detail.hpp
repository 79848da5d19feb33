// Error texts and number checks shared by the text and tree readers, worded
// as serde and serde_json word them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace velmora::json::detail {

std::string unexpected_number(const TextReader::Number& n);  // "integer `5`", "floating point `3.0`"
std::string unexpected_string(std::string_view s);           // string "abc"
// What an unexpected-value text found, without the value: "string", "integer".
std::string_view found_kind(std::string_view unexpected);
[[noreturn]] void invalid_type(const std::string& unexpected, std::string_view expected);
[[noreturn]] void unknown_variant(std::string_view variant, const std::vector<std::string_view>& names);
std::int64_t check_signed(const TextReader::Number& n, std::int64_t lo, std::int64_t hi, const char* expected);
std::uint64_t check_unsigned(const TextReader::Number& n, std::uint64_t hi, const char* expected);
double to_float(const TextReader::Number& n);
// Index of `name` in `names`, or the unknown-variant error.
std::size_t variant_index(std::string_view name, const std::vector<std::string_view>& names);

}  // namespace velmora::json::detail
