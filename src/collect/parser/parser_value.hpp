// Value parsers: they pull one text out of a command's result (its exit code
// or its output), which the indicator's transform then turns into a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collect/dto/collect_context.hpp"

namespace velmora {

namespace parser_exit_code {
// The code in decimal; none when the transport gave no code.
std::optional<std::string> parse(std::optional<std::int32_t> code);
}  // namespace parser_exit_code

namespace parser_regex {
// Group "value", else group 1, else the whole first match, trimmed; none when
// nothing matches. Throws Error for an empty or invalid expression.
std::optional<std::string> parse(std::string_view expr, std::string_view output);
}  // namespace parser_regex

namespace parser_json_path {
// The first node the query selects in the output's JSON: a string trimmed,
// anything else as compact JSON; none when nothing is selected. Throws Error
// for an empty or invalid query, or output that is not JSON.
std::optional<std::string> parse(std::string_view expr, std::string_view output);
}  // namespace parser_json_path

// One sample from a command's result: parser by the indicator's parser type,
// then its transform. Never throws; every problem is a failed sample.
JobIndicatorValue build_value(const CollectContext& ctx, std::optional<std::int32_t> exit_code,
                              std::string_view output);

}  // namespace velmora
