// The tool installer beside its anchors, each measured in the same run:
//   taking the one member out of a 60 MiB tar.xz held in memory, beside
//   `tar -xJOf` of that member to /dev/null;
//   `ensure` of an installed tool, beside a bare stat(2) of its path.
// usage: bench_tool_installer [rounds]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/tools/install/tool_installer.hpp"
#include "core/file_io.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = velmora::bench;
using velmora::ArchiveKind;
using velmora::ExternalTool;
using velmora::ToolInstaller;

// Text that xz shrinks to about three quarters: base64 of seeded random bytes.
void write_program(const fs::path& file, std::size_t bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 gen(11);
    std::string line(76, ' ');
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += line.size() + 1) {
        for (auto& c : line) c = kAlphabet[gen() & 63];
        out << line << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    char tmpl[] = "/tmp/bench-tool-installer-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const auto stage = dir / "stage";
    fs::create_directories(stage / "tool-1" / "bin");
    std::ofstream(stage / "tool-1" / "LICENSE") << "license\n";
    write_program(stage / "tool-1" / "bin" / "pandoc", std::size_t(74) << 20);
    const auto archive = dir / "tool.tar.xz";
    const std::string pack = "tar -C '" + stage.string() + "' -cf - tool-1 | xz -1 -T1 > '" + archive.string() + "'";
    if (std::system(pack.c_str()) != 0) {
        std::fprintf(stderr, "cannot build the archive\n");
        return 1;
    }
    const std::string bytes = velmora::read_whole_file(archive);
    std::printf("archive %.1f MiB, member %.1f MiB\n", bytes.size() / 1048576.0,
                fs::file_size(stage / "tool-1" / "bin" / "pandoc") / 1048576.0);

    std::vector<double> ours, anchor;
    const auto dest = dir / "data" / "tools" / "pandoc-3.11" / "pandoc";
    for (int r = 0; r < rounds; ++r) {
        fs::remove(dest);
        ours.push_back(bench::seconds([&] {
            if (auto failed = ToolInstaller::extract(ArchiveKind::TarXz, bytes, dest, "pandoc")) {
                std::fprintf(stderr, "extract: %s\n", failed->c_str());
            }
        }));
        anchor.push_back(
            bench::run_seconds("tar -xJOf '" + archive.string() + "' tool-1/bin/pandoc > /dev/null"));
    }
    bench::report("extract the member of a tar.xz in memory, beside tar -xJOf of it", "ms", 1e3, ours, anchor, 1.1);

    ::setenv("VELMORA_DATA_DIR", (dir / "data").string().c_str(), 1);
    ToolInstaller installer(nullptr);
    const int calls = 200000;
    ours.clear();
    anchor.clear();
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(bench::seconds([&] {
            bench::run([&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < calls; ++i) co_await installer.ensure(ExternalTool::Pandoc);
            }());
        }) / calls);
        anchor.push_back(bench::seconds([&] {
            struct stat st {};
            for (int i = 0; i < calls; ++i) ::stat(dest.c_str(), &st);
        }) / calls);
    }
    bench::report("ensure of an installed tool, beside stat(2) of its path", "us", 1e6, ours, anchor, 3.0);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
