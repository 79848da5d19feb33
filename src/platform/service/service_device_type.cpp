/*
 * Maps terminal or os-release text to a numeric system code through an ordered table of lower-case
 * markers. The same matcher serves two callers: a one-off look at the local machine's release
 * files, and a detector fed with output chunks as they arrive. The detector must be started first,
 * collects a bounded prefix, and drops it once it has an answer or gives up.
 */
#include "platform/service/service_device_type.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <initializer_list>

#include "core/utf8_util.hpp"

namespace velmora {

namespace {

// One code with the texts that prove it. Markers must be written in lower case, because the input
// is lower-cased before the search.
struct MarkerRow {
    std::int16_t code;
    std::initializer_list<std::string_view> markers;
};

// Row order decides, not the position in the text: named distributions and
// systems come before the generic Linux row.
const std::array<MarkerRow, 18> kRows{{
    {101, {"welcome to ubuntu", "ubuntu linux", "id=ubuntu"}},
    {102, {"debian gnu/linux", "id=debian"}},
    {103, {"centos linux", "id=centos"}},
    {104, {"red hat enterprise linux", "id=rhel", "id=\"rhel\""}},
    {105, {"rocky linux", "id=rocky"}},
    {106, {"almalinux", "id=almalinux"}},
    {107, {"arch linux", "id=arch"}},
    {108, {"opensuse", "suse linux", "id=opensuse", "id=\"opensuse"}},
    {109, {"fedora linux", "id=fedora"}},
    {201, {"darwin", "macos", "mac os x"}},
    {301, {"microsoft windows", "windows server", "powershell"}},
    {401, {"freebsd"}},
    {601, {"cisco ios software", "cisco internetwork operating system", "ios-xe software",
           "cisco adaptive security appliance"}},
    {602, {"huawei versatile routing platform", "vrp (r) software", "vrp software", "huawei technologies co."}},
    {603, {"comware software", "h3c comware", "hpe comware", "h3c technologies"}},
    {604, {"ruijie networks", "rgos"}},
    {605, {"zxros", "zte corporation"}},
    {199, {"gnu/linux", "linux", "amazon linux", "amazon linux 2", "amazon linux 2023",
           "alibaba cloud elastic compute service", "welcome to alibaba cloud elastic compute service",
           "huawei cloud elastic cloud server", "elastic cloud server", "tencent cloud cvm", "tencentcloud cvm",
           "cloud virtual machine"}},
}};

}  // namespace

// Plain substring search, row by row. "Welcome to Ubuntu 22.04 (GNU/Linux ...)" holds both
// "welcome to ubuntu" and "gnu/linux"; row 101 is tried before 199, so the answer is 101.
std::int16_t match_device_os_from_banner(std::string_view bytes) {
    const std::string text = utf8_util::to_lower(bytes);
    for (const auto& row : kRows) {
        for (auto marker : row.markers) {
            if (!marker.empty() && text.find(marker) != std::string::npos) return row.code;
        }
    }
    return kOsUnknown;
}

std::int16_t local_os_type(std::initializer_list<std::string_view> files) {
    constexpr std::int16_t kOtherLinux = 199;
    for (auto file : files) {
        std::ifstream in{std::string(file), std::ios::binary};
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        // Only the distribution rows apply here; a generic match says "Linux".
        auto code = match_device_os_from_banner(text.str());
        // The first file that opens settles the answer, even without a match. 103 is returned as
        // it is, while 700 or a code outside 101 to 109 becomes 199.
        return code >= 101 && code <= 109 ? code : kOtherLinux;
    }
    return kOtherLinux;
}

void DeviceOsDetector::start(Clock::time_point now) {
    if (done_ || deadline_) return;
    deadline_ = now + kWindow;
}

void DeviceOsDetector::finish() {
    done_ = true;
    // Swapping with an empty string gives the memory back, which clear() need not do; the detector
    // may live as long as its connection.
    std::string().swap(buffer_);
}

std::int16_t DeviceOsDetector::observe(std::string_view chunk, Clock::time_point now) {
    if (done_ || !deadline_) return kOsUnknown;
    // The subtraction cannot wrap, since a full buffer ends detection. With 8000 bytes held, a
    // chunk of 500 adds only its first 192.
    buffer_.append(chunk.substr(0, kMaxBuffer - buffer_.size()));
    // The whole buffer is searched again each time, so a marker split over two chunks, such as
    // "welcome to ub" and "untu", is still found.
    const std::int16_t code = match_device_os_from_banner(buffer_);
    if (code != kOsUnknown) {
        finish();
        return code;
    }
    // Checked after the match, so the chunk that arrives past the deadline still gets one try.
    if (now >= *deadline_ || buffer_.size() >= kMaxBuffer) finish();
    return kOsUnknown;
}

}  // namespace velmora
