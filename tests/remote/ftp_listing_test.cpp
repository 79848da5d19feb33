// LIST output of UNIX, DOS and machine-fact servers turned into entries.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "remote/ftp/ftp_listing.hpp"
#include "remote/sftp/client_transfer.hpp"

namespace velmora::test {
namespace ftp_listing_test {

using namespace std::chrono;

// Runs literal listing lines through the ftp functions and compares the resulting entries with
// expected values. Expected times come from utc(), which yields whole seconds since 1970, and the
// parser is given the fixed kNow as the present, so lines without a year give the same date on
// whichever day the tests run. The table test parses single lines; the later ones cover whole
// folders, errors, raw bytes split into lines, and a parser fed in pieces, whose result must equal
// the one-shot result. The last test only cuts a name from a path.
std::uint64_t utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return static_cast<std::uint64_t>(
        (sys_days(year_month_day{year{y}, month{m}, day{d}}) + hours(h) + minutes(mi) + seconds(s))
            .time_since_epoch()
            .count());
}

// 2026-06-15 12:00 UTC.
const system_clock::time_point kNow = sys_days(year_month_day{year{2026}, month{6}, day{15}}) + hours(12);

struct Case {
    const char* line;
    const char* name;
    FileKind kind;
    // Directories expect no size even with 4096 in the column, and so does a device, whose column
    // holds "1, 3". A fifo expects the 0 it shows, so an unset size and 0 are different results.
    std::optional<std::uint64_t> size;
    std::uint64_t mtime;
};

TEST(FtpListing, each_line_form_gives_its_entry) {
    // Years are chosen from kNow, 2026-06-15: Dec 1 is 169 days ahead and stays in 2026, Dec 31 is
    // 199 days ahead and becomes 2025. Two-digit DOS years give 1999 for 99 and 2068 for 68, and
    // 12:00 AM is hour 0.
    const Case cases[] = {
        {"drwxr-xr-x 2 ftp ftp 4096 Mar 10 2021 pub", "pub", FileKind::Directory, std::nullopt, utc(2021, 3, 10)},
        {"-rw-r--r--   1 owner    group         5 Jun 14 07:20 a file.txt", "a file.txt", FileKind::File, 5,
         utc(2026, 6, 14, 7, 20)},
        {"lrwxrwxrwx 1 root root 7 Jan 5 12:30 bin -> usr/bin", "bin", FileKind::File, 7, utc(2026, 1, 5, 12, 30)},
        // Up to 180 days ahead keeps this year; further ahead is last year's.
        {"-rw-r--r-- 1 a b 1 Dec 1 10:00 ahead", "ahead", FileKind::File, 1, utc(2026, 12, 1, 10)},
        {"-rw-r--r-- 1 a b 1 Dec 31 10:00 far", "far", FileKind::File, 1, utc(2025, 12, 31, 10)},
        {"-rw-r--r--+ 1 a b 3 Mar 10 2021 acl", "acl", FileKind::File, 3, utc(2021, 3, 10)},
        {"drwxr-xr-x@ 1 a b 3 Mar 10 2021 mac", "mac", FileKind::Directory, std::nullopt, utc(2021, 3, 10)},
        {"-rw-r--r--. 1 a b 3 Mar 10 2021 selinux", "selinux", FileKind::File, 3, utc(2021, 3, 10)},
        {"crw-rw-rw- 1 root root 1, 3 Mar 10 2021 null", "null", FileKind::Other, std::nullopt, utc(2021, 3, 10)},
        {"prw-r--r-- 1 a b 0 Mar 10 2021 fifo", "fifo", FileKind::Other, 0, utc(2021, 3, 10)},
        {"srwxrwxrwx 1 a b 0 Mar 10 2021 sock", "sock", FileKind::Other, 0, utc(2021, 3, 10)},
        {"03-15-21 02:05PM <DIR> Docs", "Docs", FileKind::Directory, std::nullopt, utc(2021, 3, 15, 14, 5)},
        {"03-15-21 02:05PM 1,234 a.txt", "a.txt", FileKind::File, 1234, utc(2021, 3, 15, 14, 5)},
        {"12-31-99 12:00 AM 7 old.txt", "old.txt", FileKind::File, 7, utc(1999, 12, 31, 0, 0)},
        {"01-01-68 12:30PM 7 new.txt", "new.txt", FileKind::File, 7, utc(2068, 1, 1, 12, 30)},
        {"type=dir;modify=20240102030405; docs", "docs", FileKind::Directory, std::nullopt,
         utc(2024, 1, 2, 3, 4, 5)},
        {"Type=FILE;Size=42;Modify=20240102030405.123;UNIX.mode=0644; two words", "two words", FileKind::File, 42,
         utc(2024, 1, 2, 3, 4, 5)},
        {"type=link;size=3; ln", "ln", FileKind::File, 3, 0},
        // One blank ends the fixed fields: the name keeps its own blanks.
        {"-rw-r--r-- 1 a b 5 Mar 10 2021  lead", " lead", FileKind::File, 5, utc(2021, 3, 10)},
        {"-rw-r--r-- 1 a b 5 Jun 14 07:20 trail ", "trail ", FileKind::File, 5, utc(2026, 6, 14, 7, 20)},
        {"-rw-r--r-- 1 a b 0 Mar 10 2021    ", "   ", FileKind::File, 0, utc(2021, 3, 10)},
        {"drwxr-xr-x 2 a b 4096 Mar 10 2021  ", " ", FileKind::Directory, std::nullopt, utc(2021, 3, 10)},
        {"03-15-21 02:05PM 1,234  lead", " lead", FileKind::File, 1234, utc(2021, 3, 15, 14, 5)},
        {"03-15-21 02:05PM 7   ", "  ", FileKind::File, 7, utc(2021, 3, 15, 14, 5)},
        {"type=file;size=1;  lead", " lead", FileKind::File, 1, 0},
        {"type=file;size=1; trail ", "trail ", FileKind::File, 1, 0},
        {"type=file;size=1;    ", "   ", FileKind::File, 1, 0},
        {"type=file;size=2; a;b=c", "a;b=c", FileKind::File, 2, 0},
        // Nothing known: a file named by the whole line.
        {"  some odd line", "some odd line", FileKind::File, 0, 0},
        {"-rw-r--r-- 1 a b 3 Foo 10 2021 badmonth", "-rw-r--r-- 1 a b 3 Foo 10 2021 badmonth", FileKind::File, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto rows = ftp::parse_entries("/d", {c.line}, kNow);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].name, c.name);
        EXPECT_EQ(rows[0].path, std::string("/d/") + c.name);
        EXPECT_EQ(rows[0].kind, c.kind);
        EXPECT_EQ(rows[0].size, c.size);
        EXPECT_EQ(rows[0].mtime, c.mtime);
        // The mode and owner columns, and UNIX.mode among the facts, must not fill these fields.
        EXPECT_FALSE(rows[0].permissions || rows[0].uid || rows[0].gid || rows[0].user || rows[0].group);
    }
}

// Six lines give two entries: the total line and the lines for the folder itself and its parent
// are dropped, and the others keep their order.
TEST(FtpListing, summary_dots_hidden_and_paths) {
    std::vector<std::string> lines{"total 12", "drwxr-xr-x 2 a b 4096 Mar 10 2021 .",
                                   "drwxr-xr-x 2 a b 4096 Mar 10 2021 ..", "type=cdir; .",
                                   "-rw-r--r-- 1 a b 1 Mar 10 2021 .profile", "-rw-r--r-- 1 a b 1 Mar 10 2021 x.y"};
    for (const char* dir : {"/", "//", ""}) {
        auto rows = ftp::parse_entries(dir, lines, kNow);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].path, "/.profile");
        EXPECT_TRUE(rows[0].hidden);
        EXPECT_EQ(rows[1].path, "/x.y");
        // Only a leading dot hides an entry.
        EXPECT_FALSE(rows[1].hidden);
    }
    EXPECT_EQ(ftp::parse_entries("/a/", {"type=file; n"}, kNow)[0].path, "/a/n");
}

// A UNIX line with an unknown month falls back to a plain name, but a wrong value in a machine
// fact throws, and the good line before it yields nothing either.
TEST(FtpListing, a_bad_machine_fact_fails_the_whole_listing) {
    const std::pair<const char*, const char*> cases[] = {
        {"type=socket;x", "ftp list parse failed: Syntax error: invalid line line=type=socket;x"},
        {"size=12a;x", "ftp list parse failed: Bad file size line=size=12a;x"},
        {"modify=20241302030405;x", "ftp list parse failed: Invalid date line=modify=20241302030405;x"},
        {"modify=2024;x", "ftp list parse failed: Invalid date line=modify=2024;x"},
    };
    for (const auto& [line, text] : cases) {
        try {
            ftp::parse_entries("/", {"type=file; ok", line}, kNow);
            ADD_FAILURE() << line << " parsed";
        } catch (const Error& e) {
            EXPECT_EQ(e.detailed(), text);
        }
    }
}

TEST(FtpListing, bytes_become_lines) {
    // The literal is broken before c because a hex escape takes every hex digit that follows, and
    // c is one.
    auto lines = ftp::split_listing("a\r\n\r\n\nb\xff\xfe" "c\nlast");
    // CRLF and a bare LF both end a line, empty lines vanish, and the last line counts without an
    // ending. Two invalid bytes give two U+FFFD, not one for the pair.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b\uFFFD\uFFFD" "c");
    EXPECT_EQ(lines[2], "last");
    auto rows = ftp::parse_entries("/", {lines[1]}, kNow);
    EXPECT_EQ(rows[0].name, "b\uFFFD\uFFFD" "c");
}

TEST(FtpListing, a_listing_fed_in_pieces_gives_what_the_whole_gives) {
    const std::string listing =
        "total 12\r\n"
        "drwxr-xr-x 2 o g 4096 Mar 10 2021 .\r\n"
        "-rw-r--r-- 1 o g 12 Mar 10 12:30 caf\xc3\xa9 menu.txt\r\n"
        "\r\n"
        "lrwxrwxrwx 1 o g 7 Jan  2 2020 .link -> target\n"
        "03-15-21 02:05PM <DIR> dos dir\n"
        "type=file;size=5;modify=20240102030405; b\xff.bin\r\n"
        "no form at all\r";
    const auto whole = ftp::parse_entries("/d", ftp::split_listing(listing), kNow);
    // Of the eight lines, the total, the dot entry and the empty one give nothing. Fixing the
    // count also keeps two empty results from passing as equal below.
    ASSERT_EQ(whole.size(), 5u);
    // Pieces of one byte cut through CRLF pairs and through the two bytes of the é, so the parser
    // has to carry an unfinished line from one call to the next.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64},
                              listing.size()}) {
        ftp::ListingParser parser("/d", kNow);
        for (std::size_t at = 0; at < listing.size(); at += piece) parser.feed(std::string_view(listing).substr(at, piece));
        // finish() must deliver the last line, which ends in CR with no LF after it.
        EXPECT_TRUE(parser.finish() == whole) << "pieces of " << piece;
    }
    // A bad line fails as it does in the whole listing.
    ftp::ListingParser parser("/", kNow);
    // size=1 is left unfinished here. The next feed completes it to size=12a;x, so the error must
    // come from that call and quote the joined line.
    parser.feed("type=file; ok\r\nsize=1");
    try {
        parser.feed("2a;x\r\n");
        ADD_FAILURE() << "a bad size parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.detailed(), "ftp list parse failed: Bad file size line=size=12a;x");
    }
}

// Trailing slashes are dropped before the last component is taken, so /a/b/ gives b, but a path of
// slashes alone comes back unchanged and an empty path stays empty.
TEST(FtpListing, last_component_of_a_path) {
    const std::pair<const char*, const char*> cases[] = {{"/a/b/", "b"}, {"b", "b"}, {"/", "/"}, {"//", "//"},
                                                         {"", ""},       {"/a", "a"}};
    for (const auto& [path, name] : cases) EXPECT_EQ(transfer_rules::stat_name(path), name) << path;
}

}  // namespace
}  // namespace velmora::test
