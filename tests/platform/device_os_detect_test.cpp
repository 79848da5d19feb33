#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fstream>

#include "core/temp_dir.hpp"
#include "platform/service/service_device_type.hpp"

namespace velmora::test {
namespace device_os_detect_test {

using namespace std::chrono_literals;

struct Banner {
    const char* what;
    std::string text;
    std::int16_t code;
};

// Login output as devices print it: banners, MOTDs, os-release dumps, prompts.
const std::vector<Banner> kBanners = {
    {"ubuntu motd", "Welcome to Ubuntu 22.04.3 LTS (GNU/Linux 5.15.0-91-generic x86_64)\r\n\r\n * Documentation:  https://help.ubuntu.com\r\n", 101},
    {"ubuntu upper case", "WELCOME TO UBUNTU 20.04", 101},
    {"debian motd", "Linux deb12 6.1.0-13-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 x86_64\r\n\r\nThe programs included with the Debian GNU/Linux system are free software;", 102},
    {"centos", "CentOS Linux 7 (Core)\nKernel 3.10.0-1160.el7.x86_64 on an x86_64\n", 103},
    {"rhel os-release", "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"9.2 (Plow)\"\nID=\"rhel\"\n", 104},
    {"rhel quoted id only", "ID=\"rhel\"\n", 104},
    {"rocky", "Rocky Linux 9.3 (Blue Onyx)\n", 105},
    {"alma", "AlmaLinux 9.3 (Shamrock Pampas Cat)\n", 106},
    {"arch", "Arch Linux 6.6.7-arch1-1 (tty1)\n", 107},
    {"opensuse", "Welcome to openSUSE Leap 15.5 - Kernel 5.14.21 (tty1).\n", 108},
    {"suse quoted id", "ID=\"opensuse-tumbleweed\"\n", 108},
    {"fedora", "Fedora Linux 39 (Server Edition)\n", 109},
    {"macos", "Last login: Mon Dec 11 09:12:44 on ttys001\nDarwin Kernel Version 23.1.0\n", 201},
    {"windows", "Microsoft Windows [Version 10.0.20348.2113]\r\n(c) Microsoft Corporation. All rights reserved.\r\n", 301},
    {"powershell", "Windows PowerShell\r\nCopyright (C) Microsoft Corporation.\r\nPS C:\\Users\\admin>", 301},
    {"freebsd", "FreeBSD 14.0-RELEASE (GENERIC) releng/14.0-n265380-f9716eee8ab4\n\nWelcome to FreeBSD!\n", 401},
    {"cisco switch", "\r\nUser Access Verification\r\n\r\nCisco IOS Software, C2960 Software (C2960-LANBASEK9-M), Version 15.0(2)SE\r\nSW1>", 601},
    {"cisco asa", "Cisco Adaptive Security Appliance Software Version 9.8(4)\r\nasa>", 601},
    {"huawei vrp", "Huawei Versatile Routing Platform Software\r\nVRP (R) software, Version 5.170\r\n<HUAWEI>", 602},
    {"h3c comware", "H3C Comware Platform Software\r\nComware Software, Version 7.1.064\r\n<H3C>", 603},
    {"ruijie", "Ruijie Networks Co., Ltd.\r\nRuijie#", 604},
    {"zte", "ZXROS Software, Version V4.08\r\nZTE Corporation\r\n", 605},
    {"bare linux kernel", "Linux host 5.10.0-26-amd64 #1 SMP x86_64\n$ ", 199},
    {"amazon linux", "   ,     #_\n   ~\\_  ####_        Amazon Linux 2023\n", 199},
    {"alibaba ecs", "Welcome to Alibaba Cloud Elastic Compute Service !\n", 199},
    {"row order beats position", "Ubuntu is mentioned later; first: CentOS Linux 7 ... welcome to ubuntu", 101},
    {"debian vs ubuntu", "Debian GNU/Linux and Ubuntu Linux", 101},
    {"invalid utf-8 around", "\xff\xfe DEBIAN GNU/LINUX \xc3\x28", 102},
    {"plain prompt", "user@box:~$ ", 700},
    {"empty", "", 700},
};

TEST(OsDetection, recognises_recorded_login_banners) {
    for (const auto& b : kBanners) {
        EXPECT_EQ(match_device_os_from_banner(b.text), b.code) << b.what;
    }
}

TEST(OsDetection, detector_decides_once_after_start) {
    const auto t0 = DeviceOsDetector::Clock::now();
    DeviceOsDetector d;
    EXPECT_EQ(d.observe("Welcome to Ubuntu 22.04", t0), 700);  // not armed: nothing kept
    EXPECT_EQ(d.buffered(), 0u);
    d.start(t0);
    EXPECT_EQ(d.observe("Welcome to ", t0 + 1s), 700);
    EXPECT_EQ(d.observe("Ubuntu 22.04", t0 + 2s), 101);  // matched across chunks
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.observe("Welcome to Ubuntu", t0 + 3s), 700);
}

TEST(OsDetection, late_output_is_still_matched_once_then_the_detector_gives_up) {
    const auto t0 = DeviceOsDetector::Clock::now();
    DeviceOsDetector late;
    late.start(t0);
    late.start(t0 + 4s);  // a second start does not move the deadline
    EXPECT_EQ(late.observe("nothing", t0 + 1s), 700);
    EXPECT_EQ(late.observe("Debian GNU/Linux 12", t0 + 6s), 102);

    DeviceOsDetector silent;
    silent.start(t0);
    EXPECT_EQ(silent.observe("nothing", t0 + 6s), 700);
    EXPECT_TRUE(silent.done());
    EXPECT_EQ(silent.observe("Debian GNU/Linux 12", t0 + 7s), 700);
}

TEST(OsDetection, keeps_at_most_8192_bytes) {
    const auto t0 = DeviceOsDetector::Clock::now();
    DeviceOsDetector d;
    d.start(t0);
    EXPECT_EQ(d.observe(std::string(9000, 'x') + "ubuntu linux", t0), 700);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.buffered(), 0u);
    EXPECT_EQ(d.observe("ubuntu linux", t0), 700);

    // A marker that starts inside the limit and ends past it is not seen.
    DeviceOsDetector edge;
    edge.start(t0);
    EXPECT_EQ(edge.observe(std::string(8190, 'x') + "freebsd", t0), 700);
}

TEST(LocalOsType, names_this_linux_by_its_os_release) {
    TempDir tmp;
    const std::pair<std::string, std::int16_t> cases[] = {
        {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", 101},
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", 102},
        {"NAME=\"Fedora Linux\"\nID=fedora\n", 109},
        {"NAME=\"Alpine Linux\"\nID=alpine\n", 199},   // a distribution without its own code
        {"NAME=\"FreeBSD-like\"\nID=freebsd\n", 199},  // never another system's code
        {"", 199},
    };
    for (const auto& [text, code] : cases) {
        std::ofstream(tmp / "os-release") << text;
        auto first = (tmp / "os-release").string();
        EXPECT_EQ(local_os_type({first}), code) << text;
    }
    // The first readable file decides; none gives "other Linux".
    auto missing = (tmp / "missing").string();
    auto present = (tmp / "os-release").string();
    std::ofstream(tmp / "os-release") << "ID=ubuntu\n";
    EXPECT_EQ(local_os_type({missing, present}), 101);
    EXPECT_EQ(local_os_type({missing}), 199);
}

}  // namespace
}  // namespace velmora::test
