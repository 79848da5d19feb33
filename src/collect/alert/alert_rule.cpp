#include "collect/alert/alert_rule.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "core/utf8_util.hpp"

namespace velmora::alert_rule {

namespace {
// A finite or infinite decimal number written whole; none for anything else.
std::optional<double> number(std::string_view text) {
    // strtod also reads hexadecimal and "nan(...)", which are not decimal text.
    if (text.empty() || text.find_first_of("xX(") != std::string_view::npos) return std::nullopt;
    std::string s(text);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    // "nan" parses but compares false with everything, which is what it should do.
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
