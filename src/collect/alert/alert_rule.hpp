// The comparison of an indicator's alert rule.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::alert_rule {

// Operators: 1 >, 2 >=, 3 <, 4 <=, 5 equal. Both sides are trimmed; when
// either is not a number only "equal" can hit, by text equality.
bool is_hit(std::int16_t op, std::string_view value, std::string_view threshold);

}  // namespace velmora::alert_rule
