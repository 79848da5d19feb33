/*
 * Checks the JSON forms of the SFTP records and events. The first two tests compare with literal
 * text, which fixes key names, key order and defaults, and show which keys may be missing when
 * reading. awkward_entries then builds a listing of difficult names and values for the last test,
 * which puts it into events of many kinds. There, each event's directly written text has to equal
 * the dump of its payload tree, and the listing is also read back.
 */
#include "core/api/sftp_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/model/ws/resp_event_sftp.hpp"

namespace velmora {
namespace sftp_records_test {

// Fields left unset are written too, with their defaults, and a zero percent keeps its fraction as
// 0.0. 1u << 20 is the 1048576 in the text.
TEST(SftpRecords, progress_is_written_with_camel_case_keys_in_order) {
    RespSftpTfProgress p;
    p.file = "/r/f";
    p.speed = 16;
    p.transfer_done = 10;
    p.transfer_total = 1u << 20;
    EXPECT_EQ(json::to_text(p),
              R"({"speed":16,"finish":false,"file":"/r/f","percent":0.0,"filesDone":0,"filesTotal":0,)"
              R"("respId":"","transferTotal":1048576,"transferDone":10,"clientTransferId":""})");
}

// Reading skips the unknown key "extra" and fills in the absent sourceKind and sideSessionId, but
// a missing sourceClientTransferId throws. Writing spells the defaults out as 0 and null, so the
// text written is longer than the text read.
TEST(SftpRecords, file_copy_reads_without_kind_and_side_session) {
    const auto copy = json::from_text<RespSftpFileCopy>(
        R"({"names":["a","b"],"sourcePath":"/d","sourceClientTransferId":"c1","extra":1})");
    RespSftpFileCopy expected;
    expected.names = {"a", "b"};
    expected.source_path = "/d";
    expected.source_client_transfer_id = "c1";
    EXPECT_EQ(copy, expected);
    EXPECT_THROW(json::from_text<RespSftpFileCopy>(R"({"names":[],"sourcePath":"/d"})"), Error);
    EXPECT_EQ(json::to_text(expected),
              R"({"sourceKind":0,"names":["a","b"],"sourcePath":"/d","sideSessionId":null,"sourceClientTransferId":"c1"})");
}


// Every name a listing can carry: escapes, control characters, non-ASCII,
// invalid UTF-8; every kind; optional values present and absent.
std::vector<FileEntry> awkward_entries() {
    // The control-character name needs its explicit length, or the string would end at the inner
    // NUL. The 11 bytes are the 10 written ones plus the literal's closing NUL.
    const std::vector<std::string> names = {
        "plain.txt",   "quote\"back\\slash", "line\nbreak\ttab", std::string("ctl\x01\x1f\x7f\0end", 11),
        "caf\xC3\xA9", "\xE6\x96\x87\xE4\xBB\xB6", "\xF0\x9F\x93\x81 emoji", "bad\xFF\xC3utf8",
        "",            ".hidden",           "</script>&<",         "\\u0041",
    };
    const FileKind kinds[] = {FileKind::File, FileKind::Other, FileKind::Symlink, FileKind::Directory,
                              FileKind::Parent};
    std::vector<FileEntry> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        FileEntry e;
        e.name = names[i];
        e.path = "/d\xC3\xA9/" + names[i];
        e.hidden = !names[i].empty() && names[i][0] == '.';
        e.kind = kinds[i % 5];
        // Even entries get the optional values and odd ones do not. As there are five kinds, an
        // odd number, each kind occurs both ways within the twelve names: File at 0 with them and
        // at 5 without.
        if (i % 2 == 0) {
            e.uid = static_cast<std::uint32_t>(i);
            e.gid = std::numeric_limits<std::uint32_t>::max();
            // The first entry takes the largest 64-bit size, which a signed or floating-point
            // number form could not hold exactly; entry 2 has 2000.
            e.size = i == 0 ? std::numeric_limits<std::uint64_t>::max() : i * 1000;
            e.mtime = 1700000000 + i;
            e.user = names[i];
            e.group = "g\"" + std::to_string(i);
            e.permissions = 0100644 + static_cast<std::uint32_t>(i);
        }
        out.push_back(std::move(e));
    }
    return out;
}

TEST(SftpEvents, payload_text_is_the_text_of_the_payload_tree) {
    const auto entries = awkward_entries();
    RespSftpTfProgress progress;
    progress.file = "/r/\xC3\xA9";
    // One third has no exact binary form, so both encoders have to round and print the same
    // digits.
    progress.percent = 100.0f / 3.0f;
    progress.speed = 12345;
    RespSftpDeleteProgress deleting;
    deleting.file = "x\ny";
    deleting.percent = 2.0f / 3.0f;
    FileStatProperties props{"/p", entries[3], DirStatProperties{1, 2, 3}};
    // The listing has to stay first, since events[0] is read back below.
    const std::vector<RespEventSftp> events = {
        {RespEventSftp::Entries{{true, entries, "ct\"1", "/d\xC3\xA9"}}},
        {RespEventSftp::Entries{{false, {}, "ct", std::nullopt}}},
        {RespEventSftp::Entry{{entries[6], "ct"}}},
        {RespEventSftp::Opened{{"/home/\x01", "ct", std::nullopt}}},
        {RespEventSftp::Deleted{{"/x", "ct", "resp"}}},
        {RespEventSftp::Failed{{"open failed: \"x\"\n", "ct"}}},
        RespEventSftp::on_open_step(OpenSshStep{0.5f, 300, json::Value::parse(R"({"b":1,"a":[null,"\u0000"]})")}),
        {RespEventSftp::TfProgress{progress}},
        {RespEventSftp::DeleteProgress{deleting}},
        {RespEventSftp::StatProperties{{"ct", props}}},
        {RespEventSftp::Conflict{{"/t", "req", "ct"}}},
        {RespEventSftp::TransferCount{{1, 20000, "ct"}}},
        {RespEventSftp::FileOpened{{"/e", std::nullopt, "ct"}}},
        {RespEventSftp::Exported{{{"/b", "/a"}, "ct"}}},
    };
    for (const auto& ev : events) EXPECT_EQ(ev.payload_text(), ev.to_payload().dump()) << ev.code();
    // One entry per member of the listing, in the listing's order.
    const auto listed = json::from_text<RespSftpEntries>(events[0].payload_text());
    ASSERT_EQ(listed.entries.size(), entries.size());
    // Entry 1 has a quote and a backslash in its name and no optional values, so this covers
    // unescaping and absent fields together.
    EXPECT_EQ(listed.entries[1], entries[1]);
}

}  // namespace
}  // namespace velmora
