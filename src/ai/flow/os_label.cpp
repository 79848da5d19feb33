#include "ai/flow/os_label.hpp"

#include <array>
#include <utility>

namespace velmora {

namespace {

constexpr std::array<std::pair<std::int32_t, std::string_view>, 21> kLabels{{
    {101, "Ubuntu Linux"},
    {102, "Debian Linux"},
    {103, "CentOS Linux"},
    {104, "Red Hat Enterprise Linux"},
    {105, "Rocky Linux"},
    {106, "AlmaLinux"},
    {107, "Arch Linux"},
    {108, "openSUSE Linux"},
    {109, "Fedora Linux"},
    {199, "Linux"},
    {201, "macOS"},
    {301, "Windows"},
    {401, "FreeBSD"},
    {501, "iOS"},
    {502, "Android"},
    {601, "Cisco IOS / IOS-XE"},
    {602, "华为 VRP"},
    {603, "H3C / HPE Comware"},
    {604, "锐捷 RGOS"},
    {605, "中兴 ZXROS"},
    {699, "网络设备（通用 CLI）"},
}};

}  // namespace

std::string_view os_label(std::int32_t os_type) {
    for (const auto& [code, label] : kLabels) {
        if (code == os_type) return label;
    }
    return "未识别";
}

}  // namespace velmora
