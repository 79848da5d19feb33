#include "collect/alert/alert_rule.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/utf8_util.hpp"

namespace velmora::alert_rule {

namespace {
// A decimal number written whole, also inf, infinity and nan in any case;
// none for anything else.
std::optional<double> number(std::string_view text) {
    // from_chars would read "nan(...)"; it reads no hexadecimal in this format.
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // Out of range still names a number: the nearest one, as a decimal parse gives it.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}
}  // namespace

bool is_hit(std::int16_t op, std::string_view value, std::string_view threshold) {
    auto v_text = utf8_util::trim(value);
    auto t_text = utf8_util::trim(threshold);
    auto v = number(v_text);
    auto t = number(t_text);
    if (!v || !t) return op == 5 && v_text == t_text;
    switch (op) {
        case 1: return *v > *t;
        case 2: return *v >= *t;
        case 3: return *v < *t;
        case 4: return *v <= *t;
        case 5: return std::fabs(*v - *t) < std::numeric_limits<double>::epsilon();
        default: return false;
    }
}

}  // namespace velmora::alert_rule
