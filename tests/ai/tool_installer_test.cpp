// Helper programs on demand: the catalogue's names and addresses, and the
// installer over a real settings row with a local file server as the mirror.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/mcp/mcp_command_resolver.hpp"
#include "ai/tools/install/external_tool.hpp"
#include "ai/tools/install/script_runtime.hpp"
#include "ai/tools/install/tool_installer.hpp"
#include "base/db_fixture.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/ai_tool_error.hpp"
#include "core/file_io.hpp"
#include "core/hash_util.hpp"
#include "core/process_util.hpp"
#include "core/race.hpp"
#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/process_peer.hpp"
#include "support/work_dir.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace tool_installer_test {

namespace et = external_tool;
using namespace std::chrono_literals;

// The installer's own log lines: downloads and installs.
std::vector<std::string> installer_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
        // A download line must begin with its prefix, because rfind from position 0 can match only
        // at the start, while an install line is recognised by text after the tool's name and so
        // is searched for anywhere. Lines from other parts of the process drop out, and the order
        // of logging is kept.
        if (line.rfind("[ai] 下载 ", 0) == 0 || line.find(" 已安装 path=") != std::string::npos) out.push_back(line);
    }
    return out;
}

// Turns a throw into a value that can be compared. A call that does not throw yields "(no error)",
// so a missing failure shows up as an ordinary text mismatch. Exceptions other than AiToolError
// are not caught here and fail the test by themselves.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AiToolError& e) {
        return e.text();
    }
    return "(no error)";
}

TEST(ToolCatalogue, AssetsForEveryPlatform) {
    struct Case {
        ExternalTool tool;
        Platform platform;
        std::string asset;
    };
    // Projects name the same machine differently, so no common pattern would do: linux on x86_64
    // is "linux-amd64" for pandoc, "x86_64-unknown-linux-musl" for typst, "linux-x64" for PDFium
    // and "x86_64-unknown-linux-gnu" for uv.
    const Case cases[] = {
        {ExternalTool::Pandoc, {"macos", "x86_64"}, "pandoc-3.11-x86_64-macOS.zip"},
        {ExternalTool::Pandoc, {"linux", "x86_64"}, "pandoc-3.11-linux-amd64.tar.gz"},
        {ExternalTool::Pandoc, {"linux", "aarch64"}, "pandoc-3.11-linux-arm64.tar.gz"},
        {ExternalTool::Pandoc, {"windows", "x86_64"}, "pandoc-3.11-windows-x86_64.zip"},
        {ExternalTool::Typst, {"macos", "aarch64"}, "typst-aarch64-apple-darwin.tar.xz"},
        {ExternalTool::Typst, {"linux", "x86_64"}, "typst-x86_64-unknown-linux-musl.tar.xz"},
        {ExternalTool::Typst, {"windows", "aarch64"}, "typst-aarch64-pc-windows-msvc.zip"},
        {ExternalTool::Pdfium, {"macos", "x86_64"}, "pdfium-mac-x64.tgz"},
        {ExternalTool::Pdfium, {"linux", "x86_64"}, "pdfium-linux-x64.tgz"},
        {ExternalTool::Pdfium, {"windows", "aarch64"}, "pdfium-win-arm64.tgz"},
        {ExternalTool::Deno, {"macos", "x86_64"}, "deno-x86_64-apple-darwin.zip"},
        {ExternalTool::Deno, {"linux", "aarch64"}, "deno-aarch64-unknown-linux-gnu.zip"},
        {ExternalTool::Uv, {"macos", "x86_64"}, "uv-x86_64-apple-darwin.tar.gz"},
        {ExternalTool::Uv, {"linux", "x86_64"}, "uv-x86_64-unknown-linux-gnu.tar.gz"},
        {ExternalTool::Uv, {"windows", "x86_64"}, "uv-x86_64-pc-windows-msvc.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asset);
        EXPECT_EQ(et::asset_name(c.tool, c.platform), c.asset);
    }
    // A known system and a known architecture may still have no package together. Typst and PDFium
    // have windows/aarch64 rows above, pandoc is refused for that pair.
    EXPECT_EQ(error_of([] { et::asset_name(ExternalTool::Pandoc, {"windows", "aarch64"}); }),
              "pandoc has no release package for platform windows/aarch64");
    // An unknown system and an unknown architecture are tried separately, so a lookup that checks
    // just one half of the platform would be caught for every tool in the catalogue.
    for (auto tool : et::kAll) {
        EXPECT_EQ(error_of([tool] { et::asset_name(tool, {"freebsd", "x86_64"}); }),
                  std::string(et::name(tool)) + " has no release package for platform freebsd/x86_64");
        EXPECT_EQ(error_of([tool] { et::asset_name(tool, {"linux", "riscv64"}); }),
                  std::string(et::name(tool)) + " has no release package for platform linux/riscv64");
    }
}

TEST(ToolCatalogue, ArchiveKindIsACaseSensitiveSuffix) {
    struct Case {
        std::string name;
        std::optional<ArchiveKind> kind;
    };
    // The ending must match exactly and stand last: "a.zip.sig" contains ".zip" but is refused,
    // and so are "a.ZIP" and "a.TGZ". Both ".tar.gz" and ".tgz" give TarGz.
    const Case cases[] = {
        {"a.zip", ArchiveKind::Zip},       {"a.tar.gz", ArchiveKind::TarGz}, {"pdfium-linux-x64.tgz", ArchiveKind::TarGz},
        {"a.tar.xz", ArchiveKind::TarXz},  {"a.ZIP", std::nullopt},          {"a.tar.bz2", std::nullopt},
        {"a.zip.sig", std::nullopt},       {"a.TGZ", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind) {
            // archive_kind reports an unknown ending by throwing, so the two outcomes need
            // separate checks; the error quotes the whole file name, not just its ending.
            EXPECT_EQ(et::archive_kind(c.name), *c.kind);
        } else {
            EXPECT_EQ(error_of([&] { et::archive_kind(c.name); }), "unrecognized archive format: " + c.name);
        }
    }
}

TEST(ToolCatalogue, AddressesFoldersAndFileNames) {
    const auto asset = et::asset_name(ExternalTool::Typst, {"linux", "x86_64"});
    EXPECT_EQ(et::default_url(ExternalTool::Typst, asset),
              "https://github.com/typst/typst/releases/download/v0.15.1/typst-x86_64-unknown-linux-musl.tar.xz");
    EXPECT_EQ(et::default_url(ExternalTool::Pandoc, "p.tar.gz"), "https://github.com/jgm/pandoc/releases/download/3.11/p.tar.gz");
    EXPECT_EQ(et::default_url(ExternalTool::Deno, "d.zip"), "https://github.com/denoland/deno/releases/download/v2.9.6/d.zip");
    EXPECT_EQ(et::default_url(ExternalTool::Uv, "u.tar.gz"), "https://github.com/astral-sh/uv/releases/download/0.12.10/u.tar.gz");
    EXPECT_EQ(et::default_url(ExternalTool::Pdfium, "pdfium-mac-x64.tgz"),
              "https://github.com/bblanchon/pdfium-binaries/releases/latest/download/pdfium-mac-x64.tgz");

    struct Mirror {
        std::optional<std::string> mirror;
        std::string url;
    };
    const std::string fallback = et::default_url(ExternalTool::Pdfium, "pdfium-mac-x64.tgz");
    const Mirror mirrors[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"  \t ", fallback},
        {"///", fallback},
        {" / ", fallback},
        {" http://127.0.0.1:9/base/// ", "http://127.0.0.1:9/base/pdfium/pdfium-mac-x64.tgz"},
        {"https://m.example", "https://m.example/pdfium/pdfium-mac-x64.tgz"},
    };
    for (const auto& m : mirrors) {
        SCOPED_TRACE(m.mirror.value_or("(none)"));
        EXPECT_EQ(et::download_url(ExternalTool::Pdfium, m.mirror, "pdfium-mac-x64.tgz"), m.url);
    }

    // These five tables are indexed by the numeric value of ExternalTool, in the order Pandoc,
    // Typst, Pdfium, Deno, Uv. A new or moved enumerator needs the same change in each table, or
    // the loop below compares the wrong row or reads past the end.
    const std::string dirs[] = {"tools/pandoc-3.11", "tools/typst-0.15.1", "pdfium", "tools/deno-2.9.6", "tools/uv-0.12.10"};
    const std::string mac[] = {"pandoc", "typst", "libpdfium.dylib", "deno", "uv"};
    const std::string linux_names[] = {"pandoc", "typst", "libpdfium.so", "deno", "uv"};
    const std::string windows[] = {"pandoc.exe", "typst.exe", "pdfium.dll", "deno.exe", "uv.exe"};
    // PDFium is fetched from the "latest" release, so its label is that word and its folder
    // carries no version. For the other four the label is the version that ends the folder name,
    // as in "tools/uv-0.12.10".
    const std::string labels[] = {"3.11", "0.15.1", "latest", "2.9.6", "0.12.10"};
    for (auto tool : et::kAll) {
        const auto i = static_cast<std::size_t>(tool);
        EXPECT_EQ(et::install_dir_name(tool), dirs[i]);
        EXPECT_EQ(et::file_name(tool, "macos"), mac[i]);
        EXPECT_EQ(et::file_name(tool, "linux"), linux_names[i]);
        // file_name falls back to the linux names for a system it does not know, unlike
        // asset_name, which throws for freebsd.
        EXPECT_EQ(et::file_name(tool, "freebsd"), linux_names[i]);
        EXPECT_EQ(et::file_name(tool, "windows"), windows[i]);
        EXPECT_EQ(et::version_label(tool), labels[i]);
        // Nothing is pinned that the project has not checked by hand.
        EXPECT_EQ(et::expected_sha256(tool, et::build_platform()), std::nullopt);
    }
    // The tests further down write linux names such as libpdfium.so into their expectations and
    // publish archives for build_platform(), so they hold just for a linux build on one of these
    // two architectures.
    const auto self = et::build_platform();
    EXPECT_EQ(self.os, "linux");
    EXPECT_TRUE(self.arch == "x86_64" || self.arch == "aarch64") << self.arch;
}

TEST(ToolInstallerPaths, DataDirectoryUnsetOrEmptyFailsEveryStep) {
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvVar data("VELMORA_DATA_DIR", value);
        // No settings service is needed: the data directory is looked up before anything that
        // would use one, so ensure fails with the same text as the two static calls.
        ToolInstaller installer(nullptr);
        EXPECT_EQ(error_of([] { ToolInstaller::data_dir(); }), "VELMORA_DATA_DIR not set");
        EXPECT_EQ(error_of([] { ToolInstaller::install_path(ExternalTool::Pandoc); }), "VELMORA_DATA_DIR not set");
        EXPECT_EQ(error_of([&] { run_async(installer.ensure(ExternalTool::Pandoc)); }), "VELMORA_DATA_DIR not set");
    }
}

TEST(ToolInstallerPaths, InstalledOrPackagedToolsAreReturnedWithoutALogLine) {
    WorkDir root("installer");
    EnvVar data("VELMORA_DATA_DIR", root.path.string());
    EXPECT_EQ(ToolInstaller::install_path(ExternalTool::Pdfium), root.path / "pdfium" / "libpdfium.so");
    const auto uv = ToolInstaller::install_path(ExternalTool::Uv);
    EXPECT_EQ(uv, root.path / "tools" / "uv-0.12.10" / "uv");
    // install_path only computes a name and creates nothing, so the folder has to be made before a
    // file can be put there.
    fs::create_directories(uv.parent_path());
    std::ofstream(uv) << "not a program";  // the file is the whole state

    const auto packaged = root.path / "usr-bin" / "pandoc";
    fs::create_directories(packaged.parent_path());
    std::ofstream(packaged) << "#!/bin/sh\n";
    InstallerOptions options;
    options.packaged = {{ExternalTool::Pandoc, packaged}, {ExternalTool::Deno, root.path / "usr-bin" / "deno"}};
    // The null settings service is enough because none of the calls below gets as far as a
    // download.
    ToolInstaller installer(nullptr, options);

    LogCapture log;
    EXPECT_EQ(run_async(installer.ensure(ExternalTool::Uv)), uv);
    EXPECT_EQ(run_async(installer.ensure(ExternalTool::Uv)), uv);
    // At this point the data directory holds no pandoc, so the packaged path is the answer. It is
    // returned where it lies, not copied into the tools folder.
    EXPECT_EQ(run_async(installer.ensure(ExternalTool::Pandoc)), packaged);
    // The data directory's copy comes first.
    const auto own = ToolInstaller::install_path(ExternalTool::Pandoc);
    fs::create_directories(own.parent_path());
    std::ofstream(own) << "#!/bin/sh\n";
    EXPECT_EQ(run_async(installer.ensure(ExternalTool::Pandoc)), own);
    // The capture spans all four ensure calls, including the switch from the packaged pandoc to
    // the installed one, so none of them may log a download or an install.
    EXPECT_TRUE(installer_lines(log).empty());
    EXPECT_FALSE(fs::exists(root.path / "tools" / "deno-2.9.6"));
}

// ---- archives and the installer over a local mirror

namespace asio = boost::asio;

// Runs a program found on PATH; its standard output, failing the test on a
// non-zero exit.
std::string exec(std::vector<std::string> argv) {
    // The ASSERT macros cannot be used in a function that returns a value, so a missing program is
    // recorded with EXPECT and the early return below keeps the empty result from being
    // dereferenced.
    auto program = RuntimeProbe::find({}, {argv.front()});
    EXPECT_TRUE(program) << argv.front();
    if (!program) return "";
    // The program name is left out of the arguments, since run_child receives the program
    // separately.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto run = run_async(process_util::run_child(*program, args, 120s));
    EXPECT_EQ(run.exit_code, 0) << argv.front() << ": " << run.err;
    return run.out;
}

// An archive written by Python's own tar and zip writers, for entries that
// the tar program will not write: "name=content" a file (mode 0644),
// "name->target" a symbolic link, "name=>target" a hard link, "name/" a folder.
constexpr const char* kMakeArchive = R"(
import io, sys, tarfile, zipfile
kind, out, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
def split(e):
    if e.endswith("/"):
        return e, "dir", ""
    for sep, t in (("=>", "hard"), ("->", "sym"), ("=", "file")):
        if sep in e:
            n, _, d = e.partition(sep)
            return n, t, d
if kind == "zip":
    z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
    for e in entries:
        n, t, d = split(e)
        if t == "sym":
            i = zipfile.ZipInfo(n)
            i.create_system = 3
            i.external_attr = 0o120777 << 16
            z.writestr(i, d)
        else:
            z.writestr(n, d)
    z.close()
else:
    t = tarfile.open(out, "w:" + kind, format=tarfile.GNU_FORMAT)
    for e in entries:
        n, typ, d = split(e)
        i = tarfile.TarInfo(n)
        i.mode = 0o644
        if typ == "dir":
            i.type = tarfile.DIRTYPE
            t.addfile(i)
        elif typ == "file":
            b = d.encode()
            i.size = len(b)
            t.addfile(i, io.BytesIO(b))
        else:
            i.type = tarfile.SYMTYPE if typ == "sym" else tarfile.LNKTYPE
            i.linkname = d
            t.addfile(i)
    t.close()
)";

// The kind is "gz", "xz" or "zip"; the script puts the first two after "w:" to choose tar
// compression. It looks for "=>" first, then "->", then "=", so "bin/pandoc=>real" is a hard link
// and not a file containing ">real". For the same reason a file's content must not contain either
// arrow, or the entry is split in the wrong place.
void make_archive(const std::string& kind, const fs::path& out, const std::vector<std::string>& entries) {
    fs::create_directories(out.parent_path());
    // With -c, Python sets sys.argv[0] to "-c", so the kind arrives as argv[1], the output path as
    // argv[2] and the entries from argv[3] on.
    std::vector<std::string> argv{"python3", "-c", kMakeArchive, kind, out.string()};
    argv.insert(argv.end(), entries.begin(), entries.end());
    exec(argv);
}

std::string read_file(const fs::path& file) { return read_whole_file(file); }

// The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
// sticky bits. If stat fails, the zeroed struct gives 0, which differs from the 0755 the tests
// expect.
mode_t mode_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    // With an error code, opening a missing folder yields an empty range instead of throwing. A
    // folder that was never made and an empty one therefore look the same to the callers.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make them comparable with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ToolExtract, TakesTheFirstRegularEntryByItsLastNamePart) {
    WorkDir root("extract");
    struct Case {
        std::string name;
        std::string kind;
        std::vector<std::string> entries;
        std::optional<std::string> content;  // none: the archive lacks the file
    };
    // A match needs a regular file whose last name part is exactly "pandoc", with "/" and "\" both
    // taken as separators. Links and folders of that name are passed over without ending the
    // search: in link_then_file the symbolic link is skipped and the later "other/pandoc" is
    // taken. With two matches the earlier entry wins.
    const Case cases[] = {
        {"nested_tar_gz", "gz", {"pandoc-3.11/", "pandoc-3.11/bin/pandoc=nested"}, "nested"},
        {"nested_zip", "zip", {"pandoc-3.11/bin/", "pandoc-3.11/bin/pandoc=zipped"}, "zipped"},
        {"tar_xz", "xz", {"a/README=r", "a/bin/pandoc=xz body"}, "xz body"},
        {"backslashes", "zip", {"pandoc-3.11\\bin\\pandoc=windows"}, "windows"},
        {"twice", "gz", {"a/pandoc=first", "b/pandoc=second"}, "first"},
        {"twice_zip", "zip", {"a/pandoc=first", "b/pandoc=second"}, "first"},
        {"upper_case", "gz", {"pandoc-3.11/bin/PANDOC=upper"}, std::nullopt},
        {"upper_case_zip", "zip", {"bin/Pandoc=upper"}, std::nullopt},
        {"symlink", "gz", {"real=body", "bin/pandoc->../real"}, std::nullopt},
        {"hard_link", "xz", {"real=body", "bin/pandoc=>real"}, std::nullopt},
        {"symlink_zip", "zip", {"real=body", "bin/pandoc->../real"}, std::nullopt},
        {"folder_of_that_name", "zip", {"pandoc/", "pandoc/README=r"}, std::nullopt},
        {"suffix_only", "gz", {"bin/xpandoc=x", "bin/pandoc.1=man"}, std::nullopt},
        {"absent", "xz", {"README=nothing here"}, std::nullopt},
        {"link_then_file", "gz", {"real=body", "bin/pandoc->../real", "other/pandoc=the file"}, "the file"},
    };
    const ArchiveKind kinds[] = {ArchiveKind::TarGz, ArchiveKind::TarXz, ArchiveKind::Zip};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = root.path / "archives" / c.name;
        make_archive(c.kind, archive, c.entries);
        const auto kind = c.kind == "gz" ? kinds[0] : c.kind == "xz" ? kinds[1] : kinds[2];
        // Every case gets its own destination, so a program left by an earlier case cannot satisfy
        // a later one. The parent folders do not exist yet, which leaves their creation to
        // extract.
        const auto dest = root.path / c.name / "tools" / "pandoc-3.11" / "pandoc";
        auto failed = ToolInstaller::extract(kind, read_file(archive), dest, "pandoc");
        if (c.content) {
            // The streamed *failed is evaluated only when the assertion fails, and that is exactly
            // when the optional holds a text.
            ASSERT_EQ(failed, std::nullopt) << *failed;
            EXPECT_EQ(read_file(dest), *c.content);
            // The tar entries were written with mode 0644, so 0755 shows that extract sets the
            // mode itself and does not take it from the archive.
            EXPECT_EQ(mode_of(dest), 0755u);
        } else {
            // An empty optional is unequal to any string, so an extraction that wrongly succeeds
            // fails this line too.
            EXPECT_EQ(failed, "archive does not contain pandoc");
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_TRUE(fs::is_directory(dest.parent_path()));  // made before the scan
        }
        // Only the one file, never a temporary one beside it.
        const auto expected = c.content ? std::vector<std::string>{"pandoc"} : std::vector<std::string>{};
        EXPECT_EQ(entries_of(dest.parent_path()), expected);
    }
}

TEST(ToolExtract, AnEntryThatClimbsLandsOnlyAtTheDestination) {
    WorkDir root("extract");
    const auto archive = root.path / "climb.tar.gz";
    // Both entries end in "pandoc", so both match and the first is used. Its folder part serves
    // for matching alone and plays no part in where the bytes are written.
    make_archive("gz", archive, {"../../pandoc=climbed", "/etc/pandoc=absolute"});
    const auto dest = root.path / "data" / "tools" / "pandoc-3.11" / "pandoc";
    ASSERT_EQ(ToolInstaller::extract(ArchiveKind::TarGz, read_file(archive), dest, "pandoc"), std::nullopt);
    EXPECT_EQ(read_file(dest), "climbed");
    // These are the places "../../pandoc" could reach if the name were honoured: from the
    // destination folder it leads to data/pandoc, from data/tools to pandoc in the root. The third
    // check covers a climb of a single level.
    EXPECT_FALSE(fs::exists(root.path / "data" / "pandoc"));
    EXPECT_FALSE(fs::exists(root.path / "pandoc"));
    EXPECT_FALSE(fs::exists(root.path / "data" / "tools" / "pandoc"));
}

TEST(ToolExtract, TemporariesOfDeadProcessesAreRemovedAndOthersKept) {
    WorkDir root("extract");
    const auto archive = root.path / "tool.tar.gz";
    make_archive("gz", archive, {"bin/pandoc=new"});
    const auto folder = root.path / "tools" / "pandoc-3.11";
    fs::create_directories(folder);
    // A pid above the kernel's limit never runs; ours does.
    const std::string dead = ".pandoc.99999999-0-1a2b3c4d.part";
    const std::string live = ".pandoc." + std::to_string(::getpid()) + "-7-00000000.part";
    const std::string other = ".typst.99999999-0-1a2b3c4d.part";
    for (const auto& name : {dead, live, other}) std::ofstream(folder / name) << "partial";
    ASSERT_EQ(ToolInstaller::extract(ArchiveKind::TarGz, read_file(archive), folder / "pandoc", "pandoc"), std::nullopt);
    // The dead pandoc file is gone, while the typst one stays although its pid is just as dead.
    // The list is in sorted order: "." comes before the letters, so the two hidden names stand
    // ahead of "pandoc".
    EXPECT_EQ(entries_of(folder), (std::vector<std::string>{live, other, "pandoc"}));
}

TEST(ToolExtract, DamagedArchivesNameTheirReader) {
    WorkDir root("extract");
    const auto good = root.path / "good.tar.xz";
    make_archive("xz", good, {"bin/pandoc=" + std::string(4096, 'p')});
    std::string damaged = read_file(good);
    // The first and last 40 bytes are left alone so that the data still begins like an xz file and
    // the failure comes from inside the stream. Xor with a non-zero constant changes every byte it
    // touches. The archive must be longer than 80 bytes for anything to change, and the unsigned
    // bound would wrap below 40.
    for (std::size_t i = 40; i < damaged.size() - 40; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    struct Case {
        std::string name;
        ArchiveKind kind;
        std::string bytes;
        std::string prefix;
    };
    const Case cases[] = {
        {"corrupt_xz", ArchiveKind::TarXz, damaged, "xz"},
        {"not_xz", ArchiveKind::TarXz, "plain bytes, not compressed", "xz: "},
        {"not_gzip", ArchiveKind::TarGz, "plain bytes, not compressed", "tar"},
        {"not_zip", ArchiveKind::Zip, "plain bytes, not an archive", "zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dest = root.path / c.name / "pandoc";
        auto failed = ToolInstaller::extract(c.kind, c.bytes, dest, "pandoc");
        ASSERT_TRUE(failed);
        // The start of the text names the reader that gave up; the rest is left open. The next
        // check keeps damage apart from an intact archive that merely lacks the program.
        EXPECT_EQ(failed->rfind(c.prefix, 0), 0u) << *failed;
        EXPECT_NE(*failed, "archive does not contain pandoc");
        EXPECT_EQ(entries_of(dest.parent_path()), std::vector<std::string>{});
    }
}

// The installer over a real settings row whose mirror is tests/peers/tool_mirror.py.
class ToolInstall : public DbTest {
protected:
    // The order matters: the account address is configured before set_mirror can refresh from it,
    // and the database is started before the settings service is built on it. The mirror is given
    // the `served` folder and reports its port as its first line of output. A fatal failure here
    // makes googletest skip the test body.
    void SetUp() override {
        DbTest::SetUp();
        runtime::start();
        BaseApiService::api_set_version("0.1.0");  // the first one set in the process stays
        BaseApiService::api_configure(account.base(), std::chrono::milliseconds(5000));
        start_database();
        config = std::make_shared<ConfigService>(started<ConfigDao>());
        run_async(config->ensure_default_config());
        mirror = std::make_unique<ProcessPeer>(std::vector<std::string>{
            "python3", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/tool_mirror.py", served.string()});
        port = mirror->first_line();
        ASSERT_FALSE(port.empty()) << "the mirror did not start";
        base = "http://127.0.0.1:" + port;
    }

    // The mirror as the account service hands it down with its shared settings.
    void set_mirror(std::optional<std::string> url) {
        // No value sends an object without the key, which is a different input from a key holding
        // a blank string. The handler keeps its own copy of the text because it runs after this
        // function's locals are gone. The refresh finishes before the return, so the next ensure
        // sees the new mirror.
        const std::string data = url ? nlohmann::json{{"toolMirrorUrl", *url}}.dump() : std::string("{}");
        account.on([data](const auto&) { return FakeAccountService::envelope(200, "OK", data); });
        run_async(config->refresh_system_config());
    }

    // A release archive of `tool` on the mirror, holding its program (a
    // script printing `marker`) in a versioned folder; pinned in `digests`.
    std::string publish(ExternalTool tool, const std::string& marker, const std::string& under = "") {
        const auto asset = et::asset_name(tool, et::build_platform());
        const auto file = et::file_name(tool, et::build_platform().os);
        const auto stage = root.path / "stage" / std::string(et::name(tool));
        const auto inner = stage / (std::string(et::name(tool)) + "-" + std::string(et::version(tool))) / "bin";
        fs::create_directories(inner);
        // Each program is a shell script, even the one called libpdfium.so, so run_tool can
        // execute it and recognise it by its marker.
        std::ofstream(inner / file) << "#!/bin/sh\necho '" << marker << "'\n";
        // The staged file is made non-executable on purpose: a program that runs after
        // installation got its execute bit from the installer.
        fs::permissions(inner / file, fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream(stage / "LICENSE") << "license";
        // The path repeats the shape the installer asks for, the tool's name and then the asset,
        // so the mirror's base address with a matching prefix finds the file.
        const auto out = served / under / std::string(et::name(tool)) / asset;
        fs::create_directories(out.parent_path());
        const auto kind = et::archive_kind(asset);
        if (kind == ArchiveKind::Zip) {
            const auto rel = fs::relative(inner / file, stage).string();
            // The zip is built from entry strings and not from the staged files, so the marker
            // must contain neither "->" nor "=>", which the script would read as a link.
            make_archive("zip", out, {"LICENSE=license", rel + "=#!/bin/sh\necho '" + marker + "'\n"});
        } else {
            exec({"tar", "-C", stage.string(), kind == ArchiveKind::TarGz ? "-czf" : "-cJf", out.string(), "LICENSE",
                  fs::relative(inner, stage).string()});
        }
        // The digest is taken from the finished archive, so this has to come after it is written.
        // Building the same asset again would need a new digest.
        digests.push_back({tool, std::string(et::version_label(tool)), asset, hash_util::sha256_hex(read_file(out))});
        return asset;
    }

    InstallerOptions options() const {
        InstallerOptions o;
        o.packaged.clear();  // this machine's own pandoc must not answer
        // This is a copy of the digests collected so far, so publish must run before options() for
        // its archive to be accepted.
        o.digests = digests;
        return o;
    }

    std::map<std::string, int> hits() const {
        // The mirror answers this path with a JSON object that maps each requested path to its
        // number of requests.
        const auto text = exec({"curl", "-s", base + "/__hits"});
        return nlohmann::json::parse(text).get<std::map<std::string, int>>();
    }

    static std::vector<std::string> ai_lines(const LogCapture& log) { return installer_lines(log); }

    std::string run_tool(const fs::path& program) {
        auto run = run_async(process_util::run_child(program, {}, 60s));
        EXPECT_EQ(run.exit_code, 0);
        return run.out;
    }

    // Even an empty version folder left under tools counts as a leftover, while a tools folder
    // that was never made passes. PDFium is checked separately because it is installed outside
    // tools.
    bool tools_empty() const { return entries_of(data / "tools").empty() && !fs::exists(data / "pdfium"); }

    // Requests to the loopback peers go straight to them.
    EnvVar no_proxy[5] = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                          {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
    FakeAccountService account;
    // Members are initialised in the order they are declared. The two paths are built from `root`,
    // and data_env puts one of them in the environment before any installer call reads it, so
    // `root` has to stay ahead of them.
    WorkDir root{"tool-install"};
    fs::path data = root.path / "data";
    fs::path served = root.path / "served";
    EnvVar data_env{"VELMORA_DATA_DIR", data.string()};
    std::shared_ptr<ConfigService> config;
    std::unique_ptr<ProcessPeer> mirror;
    std::string port;
    std::string base;
    std::vector<PinnedDigest> digests;
};

TEST_F(ToolInstall, FromATrimmedMirrorWithTwoLogLinesThenFromDiskAlone) {
    const auto asset = publish(ExternalTool::Pandoc, "pandoc from the mirror");
    set_mirror(" " + base + "/// ");
    ToolInstaller installer(config, options());
    LogCapture log;
    const auto path = run_async(installer.ensure(ExternalTool::Pandoc));
    EXPECT_EQ(path, data / "tools" / "pandoc-3.11" / "pandoc");
    // The logged address shows the trimming at work: the setting had outer blanks and three
    // trailing slashes, yet one slash stands between the base and "pandoc".
    const std::vector<std::string> lines{"[ai] 下载 pandoc 3.11 url=" + base + "/pandoc/" + asset,
                                         "[ai] pandoc 已安装 path=" + path.string()};
    EXPECT_EQ(ai_lines(log), lines);
    EXPECT_EQ(mode_of(path), 0755u);
    EXPECT_EQ(run_tool(path), "pandoc from the mirror\n");
    EXPECT_EQ(entries_of(path.parent_path()), std::vector<std::string>{"pandoc"});

    // The counts are taken before the second ensure and compared after it, so a repeated download
    // or even a small probe request would show. This relies on the mirror not counting the
    // requests for the counts themselves.
    const auto asked = hits();
    EXPECT_EQ(run_async(installer.ensure(ExternalTool::Pandoc)), path);
    EXPECT_EQ(ai_lines(log), lines);
    EXPECT_EQ(hits(), asked);
}

TEST_F(ToolInstall, EveryArchiveKindOfThisPlatformInstalls) {
    // typst comes as tar.xz, deno as zip, uv and PDFium as gzip tars.
    const ExternalTool tools[] = {ExternalTool::Typst, ExternalTool::Deno, ExternalTool::Uv, ExternalTool::Pdfium};
    for (auto tool : tools) publish(tool, std::string(et::name(tool)) + " works");
    set_mirror(base);
    ToolInstaller installer(config, options());
    for (auto tool : tools) {
        SCOPED_TRACE(std::string(et::name(tool)));
        // A fresh capture for each tool keeps the earlier installations out of the count of two
        // lines.
        LogCapture log;
        const auto path = run_async(installer.ensure(tool));
        EXPECT_EQ(path, ToolInstaller::install_path(tool));
        EXPECT_EQ(run_tool(path), std::string(et::name(tool)) + " works\n");
        ASSERT_EQ(ai_lines(log).size(), 2u);
        // For PDFium the label in this line is "latest", though its folder and asset carry no
        // version.
        EXPECT_EQ(ai_lines(log)[0], fmt::format("[ai] 下载 {} {} url={}/{}/{}", et::name(tool), et::version_label(tool),
                                                base, et::name(tool), et::asset_name(tool, et::build_platform())));
    }
    EXPECT_EQ(ToolInstaller::install_path(ExternalTool::Pdfium), data / "pdfium" / "libpdfium.so");
}

TEST_F(ToolInstall, SimultaneousFirstCallsDownloadOnceAndToolsTakeTurns) {
    // Slow answers: without the lock the two downloads would overlap.
    const auto pandoc_asset = publish(ExternalTool::Pandoc, "pandoc");
    const auto uv_asset = publish(ExternalTool::Uv, "uv");
    set_mirror(base + "/slow");
    ToolInstaller installer(config, options());
    LogCapture log;
    std::vector<std::future<fs::path>> calls;
    for (auto tool : {ExternalTool::Pandoc, ExternalTool::Pandoc, ExternalTool::Uv, ExternalTool::Pandoc}) {
        // Each call gets a strand of its own, so the four coroutines may run at the same time and
        // really compete for the installation.
        calls.push_back(asio::co_spawn(asio::make_strand(runtime::io()), installer.ensure(tool), asio::use_future));
    }
    std::vector<std::string> got;
    for (auto& call : calls) {
        // A failure is stored as its text so that the comparison below shows all four outcomes
        // together. Waiting for every future also matters for lifetime: the coroutines use the
        // local installer, and a future from use_future does not wait when it is destroyed.
        try {
            got.push_back(call.get().string());
        } catch (const std::exception& e) {
            got.push_back(e.what());
        }
    }
    const auto pandoc = ToolInstaller::install_path(ExternalTool::Pandoc).string();
    const auto uv = ToolInstaller::install_path(ExternalTool::Uv).string();
    EXPECT_EQ(got, (std::vector<std::string>{pandoc, pandoc, uv, pandoc}));
    // Indexing the returned map adds a missing path with count 0, so an archive that was never
    // requested fails the check instead of throwing.
    EXPECT_EQ(hits()["/slow/pandoc/" + pandoc_asset], 1);
    EXPECT_EQ(hits()["/slow/uv/" + uv_asset], 1);

    const auto lines = ai_lines(log);
    const std::string download_pandoc = "[ai] 下载 pandoc 3.11 url=" + base + "/slow/pandoc/" + pandoc_asset;
    const std::string installed_pandoc = "[ai] pandoc 已安装 path=" + pandoc;
    const std::string download_uv = "[ai] 下载 uv 0.12.10 url=" + base + "/slow/uv/" + uv_asset;
    const std::string installed_uv = "[ai] uv 已安装 path=" + uv;
    // One installation at a time: each download is followed by its own install.
    const std::vector<std::string> pandoc_first{download_pandoc, installed_pandoc, download_uv, installed_uv};
    const std::vector<std::string> uv_first{download_uv, installed_uv, download_pandoc, installed_pandoc};
    EXPECT_TRUE(lines == pandoc_first || lines == uv_first) << testing::PrintToString(lines);
}

// A listener that accepts connections (the kernel's backlog) and never answers.
struct SilentListener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    // The port is left at 0, so the kernel picks a free one, and getsockname can report it only
    // after the bind. The length is passed in as the buffer size and overwritten with the real
    // one.
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

TEST_F(ToolInstall, FailuresWriteNothingAndReleaseTheLock) {
    const auto asset = publish(ExternalTool::Pandoc, "pandoc");
    const auto good_digest = digests.back().sha256;
    // A body over the cap (sparse, so cheap to serve).
    {
        const auto big = served / "big" / "pandoc" / asset;
        fs::create_directories(big.parent_path());
        std::ofstream(big).close();
        // 300 << 20 is 314572800 bytes, above the limit of 268435456 that the error text quotes.
        // resize_file needs an existing file, which is why an empty one is created first.
        fs::resize_file(big, std::uintmax_t(300) << 20);
    }
    SilentListener silent;
    const std::string silent_base = "http://127.0.0.1:" + std::to_string(silent.port);
    struct Case {
        std::string name;
        std::string mirror;
        std::optional<std::string> digest;  // the pinned digest of the archive
        std::string error;                  // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const auto url = [&](const std::string& mirror_base) { return mirror_base + "/pandoc/" + asset; };
    const std::string zeros(64, '0');
    // The cases follow the order of the checks. The big body is not the archive that good_digest
    // belongs to, yet the error is about size, so the limit is applied before the digest. An
    // archive with no pinned digest is refused, not let through, and the text gives the digest
    // that was found. The last two compare just the beginning because the rest comes from the HTTP
    // layer.
    const Case cases[] = {
        {"not_found", base + "/missing", good_digest,
         "download failed " + url(base + "/missing") + ": status=404 Not Found"},
        {"over_the_cap", base + "/big", good_digest,
         "failed to read download body " + url(base + "/big") + ": body exceeds 268435456 bytes"},
        {"other_digest", base, zeros,
         "sha256 mismatch for " + asset + " from " + url(base) + ": expected " + zeros + ", got " + good_digest},
        {"no_digest", base, std::nullopt,
         "sha256 mismatch for " + asset + " from " + url(base) + ": expected no pinned digest, got " + good_digest},
        {"redirect_to_a_file", base + "/to-file", good_digest, "download failed " + url(base + "/to-file") + ": ", true},
        {"silent_peer", silent_base, good_digest, "download failed " + url(silent_base) + ": ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_mirror(c.mirror);
        auto o = options();
        // options() brings the correct digest from publish; it is cleared so that the case's own
        // digest, or none, is the one in force.
        o.digests.clear();
        if (c.digest) o.digests.push_back({ExternalTool::Pandoc, "3.11", asset, *c.digest});
        // The silent peer accepts the connection and sends nothing, so this limit is what ends
        // that case.
        o.download_limit = 2s;
        ToolInstaller installer(config, o);
        const auto text = error_of([&] { run_async(installer.ensure(ExternalTool::Pandoc)); });
        if (c.prefix) {
            EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
        if (c.name == "silent_peer") EXPECT_NE(text.find("timed out"), std::string::npos) << text;
        // Checked after each case and not once at the end, so a leftover is reported under the
        // name of the case that caused it.
        EXPECT_TRUE(tools_empty());
    }
    // The lock was released every time: the next call installs.
    set_mirror(base);
    ToolInstaller installer(config, options());
    EXPECT_EQ(run_tool(run_async(installer.ensure(ExternalTool::Pandoc))), "pandoc\n");
}

TEST_F(ToolInstall, AnArchiveWithoutTheProgramFailsItsExtraction) {
    const auto asset = et::asset_name(ExternalTool::Pandoc, et::build_platform());
    const auto archive = served / "pandoc" / asset;
    // Neither entry qualifies: the first differs in case and the second is a symbolic link, even
    // though following it would lead to a real file. The digest pinned below is the right one, so
    // the failure comes from extraction and not from the digest check.
    make_archive("gz", archive, {"pandoc-3.11/bin/PANDOC=upper", "pandoc-3.11/bin/pandoc->PANDOC"});
    digests.push_back({ExternalTool::Pandoc, "3.11", asset, hash_util::sha256_hex(read_file(archive))});
    set_mirror(base);
    ToolInstaller installer(config, options());
    EXPECT_EQ(error_of([&] { run_async(installer.ensure(ExternalTool::Pandoc)); }),
              "failed to extract " + asset + ": archive does not contain pandoc (from " + base + "/pandoc/" + asset + ")");
    EXPECT_FALSE(fs::exists(ToolInstaller::install_path(ExternalTool::Pandoc)));
}

TEST_F(ToolInstall, ACallCancelledDuringExtractionLeavesNoFile) {
    // One big entry, so the worker writes many blocks.
    const auto asset = et::asset_name(ExternalTool::Pandoc, et::build_platform());
    const auto stage = root.path / "stage-big" / "pandoc-3.11" / "bin";
    fs::create_directories(stage);
    {
        std::ofstream out(stage / "pandoc");
        out << "#!/bin/sh\necho big\nexit 0\n";
        // The 8 MiB of "#" follow "exit 0" and form a comment, so the file is large to write but
        // still runs as a script and prints "big".
        out << std::string(std::size_t(8) << 20, '#');
    }
    const auto archive = served / "pandoc" / asset;
    fs::create_directories(archive.parent_path());
    exec({"tar", "-C", (root.path / "stage-big").string(), "-czf", archive.string(), "pandoc-3.11"});
    digests.push_back({ExternalTool::Pandoc, "3.11", asset, hash_util::sha256_hex(read_file(archive))});
    set_mirror(base);

    // The first extraction stops after its first block until the test lets it go.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool reached = false, go = false, used = false;
    };
    // Shared ownership keeps the gate alive for an extraction worker that may still be holding the
    // hook after the call that started it was given up.
    auto gate = std::make_shared<Gate>();
    auto o = options();
    // The first block marks the gate used, reports that it got there and waits; the wait releases
    // the mutex, so the test can take it to set `go`. Later blocks, and the second installation
    // below, see `used` and pass straight through.
    o.on_extract_block = [gate] {
        std::unique_lock lk(gate->m);
        if (gate->used) return;
        gate->used = gate->reached = true;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->go; });
    };
    ToolInstaller installer(config, o);
    CancelToken cancel;
    // The result is the index of the side that finished first: 0 for the installation, 1 for the
    // cancellation. The captures live in this closure and not in the coroutine, so `raced` must
    // outlive the call, which call.get() below ensures.
    auto raced = [&]() -> asio::awaitable<std::size_t> {
        using namespace velmora::race_ops;
        auto first = co_await (installer.ensure(ExternalTool::Pandoc) || cancel.wait());
        co_return first.index();
    };
    auto call = asio::co_spawn(asio::make_strand(runtime::io()), raced(), asio::use_future);
    {
        std::unique_lock lk(gate->m);
        // Cancelling before the worker has reached its first block would test an abandoned
        // download and not an abandoned extraction. The limit keeps a worker that never gets there
        // from hanging the test.
        ASSERT_TRUE(gate->cv.wait_for(lk, 60s, [&] { return gate->reached; }));
    }
    const auto folder = data / "tools" / "pandoc-3.11";
    EXPECT_EQ(entries_of(folder).size(), 2u);  // the archive's download and the program's temporary file
    cancel.cancel();
    // The gate is still closed here, so the caller gets its answer without waiting for the worker
    // to stop.
    EXPECT_EQ(call.get(), 1u);
    {
        std::lock_guard lk(gate->m);
        // The flag is set under the mutex so that the worker cannot miss the change between
        // testing `go` and going to sleep.
        gate->go = true;
    }
    gate->cv.notify_all();
    // The worker cleans up on its own after the gate opens, with nothing left to wait on, so the
    // folder is polled until both files are gone.
    EXPECT_TRUE(eventually([&] { return entries_of(folder).empty(); }, 60s));
    EXPECT_FALSE(fs::exists(folder / "pandoc"));

    LogCapture log;
    // The same installer is used again, which shows that the abandoned call does not block later
    // ones. The capture starts after that call, so the two lines belong to this installation
    // alone.
    const auto path = run_async(installer.ensure(ExternalTool::Pandoc));
    EXPECT_EQ(run_tool(path), "big\n");
    EXPECT_EQ(ai_lines(log).size(), 2u);
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{"pandoc"});
}

TEST_F(ToolInstall, TheMirrorSettingIsTrimmedAndBlankMeansNone) {
    ToolInstaller installer(config, options());
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"  http://m.example/tools/  ", "http://m.example/tools/"},
    };
    for (const auto& [stored, read] : cases) {
        // The installer was built before any of these settings were stored, so mirror_url has to
        // read the current value at every call.
        set_mirror(stored);
        EXPECT_EQ(run_async(installer.mirror_url()), read);
    }
    EXPECT_EQ(run_async(ToolInstaller(nullptr).mirror_url()), std::nullopt);
}

TEST_F(ToolInstall, TheToolServerLauncherTakesItsRuntimesFromTheInstaller) {
    // The registered installer, as the process wires it: no digest is pinned yet.
    app.add(config);
    auto resolver = app.require<McpCommandResolver>();
    // With deno already in its place, resolving npx needs no download, and the missing digest does
    // not matter for it.
    const auto deno = ToolInstaller::install_path(ExternalTool::Deno);
    fs::create_directories(deno.parent_path());
    std::ofstream(deno) << "#!/bin/sh\n";
    // publish adds the digest to the fixture's list, but the registered installer is not built
    // from options(), so it knows nothing of it and must refuse the archive.
    const auto uv_asset = publish(ExternalTool::Uv, "uv");
    set_mirror(base);
    // PATH is changed only after publish, which has to find tar or python3 through it.
    EnvVar path("PATH", (root.path / "empty").string());  // no npx, no uvx

    McpCommandResolver::Model row;
    row.name = "files";
    row.transport = 0;
    row.command = "npx";
    row.args = R"(["-y","@scope/files-server","--root","/srv"])";
    LogCapture log;
    const auto resolved = run_async(resolver->resolve(row));
    // The launcher's command is replaced by the full path of the installed runtime, so starting
    // the server does not depend on PATH.
    EXPECT_EQ(resolved.command, deno.string());
    EXPECT_TRUE(ai_lines(log).empty());

    row.command = "uvx";
    row.args = R"(["time-server"])";
    // The digest is computed from the file on the mirror, so a match in the error text also shows
    // that the whole archive was downloaded before it was refused.
    const std::string got = hash_util::sha256_hex(read_file(served / "uv" / uv_asset));
    EXPECT_EQ(error_of([&] { run_async(resolver->resolve(row)); }),
              "sha256 mismatch for " + uv_asset + " from " + base + "/uv/" + uv_asset +
                  ": expected no pinned digest, got " + got);
    // The refusal leaves not even the version folder behind, so a later call cannot mistake it for
    // an installed tool.
    EXPECT_FALSE(fs::exists(data / "tools" / "uv-0.12.10"));
}

}  // namespace
}  // namespace velmora::test
