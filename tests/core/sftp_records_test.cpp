#include "core/api/sftp_records.hpp"

#include <gtest/gtest.h>

#include "core/json/codec.hpp"

namespace velmora {
namespace {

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

}  // namespace
}  // namespace velmora
