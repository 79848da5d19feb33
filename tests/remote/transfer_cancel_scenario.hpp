// One file-manager transfer scenario run over any pair of sides through the
// socket channel: an overwrite cancelled at its first progress event leaves
// the target byte for byte, a cancelled new file never appears, and a
// finished overwrite takes its target's place without touching a temporary
// name that someone else holds. Both ends must be slow enough (a throttled
// peer) for the cancel to land while the copy runs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {

struct TransferSides {
    std::string source_id, target_id;
    std::string source_dir, target_dir;               // as the sides name them
    std::filesystem::path source_disk, target_disk;   // the same folders on this machine
};

inline std::string slurp_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::string byte_pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 151 + i / 7 + seed) & 0xFF);
    return s;
}

// The temporary files in `dir` other than `kept`.
inline std::vector<std::string> part_files(const std::filesystem::path& dir, const std::string& kept = {}) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        auto name = e.path().filename().string();
        if (name.find(".velmora-part") != std::string::npos && name != kept) out.push_back(name);
    }
    return out;
}

class TransferCancelScenario {
public:
    TransferCancelScenario(NodeClient& c, TransferSides sides, std::string tag)
        : c_(c), s_(std::move(sides)), tag_(std::move(tag)) {}

    void run() {
        namespace fs = std::filesystem;
        const std::string original = byte_pattern(1 << 20, 1);
        const std::string replacement = byte_pattern(12 << 20, 2);
        std::ofstream(s_.source_disk / "report.db", std::ios::binary) << replacement;
        std::ofstream(s_.source_disk / "fresh.bin", std::ios::binary) << replacement;
        std::ofstream(s_.source_disk / "small.txt") << "new small";
        std::ofstream(s_.target_disk / "report.db", std::ios::binary) << original;
        std::ofstream(s_.target_disk / "small.txt") << "old small";
        const std::string decoy = ".small.txt.velmora-part";
        std::ofstream(s_.target_disk / decoy) << "someone else's";

        {
            SCOPED_TRACE("an overwrite cancelled at its first progress");
            const std::string side = start("report.db", "over");
            answer_overwrite(side);
            cancel_at_first_progress(side);
            EXPECT_EQ(slurp_bytes(s_.target_disk / "report.db"), original);
        }
        {
            SCOPED_TRACE("a new file cancelled at its first progress");
            const std::string side = start("fresh.bin", "fresh");
            cancel_at_first_progress(side);
            EXPECT_FALSE(fs::exists(s_.target_disk / "fresh.bin"));
        }
        {
            SCOPED_TRACE("a finished overwrite beside a taken temporary name");
            const std::string side = start("small.txt", "small");
            answer_overwrite(side);
            auto done = c_.wait_msg(49, side, std::chrono::seconds(60));
            ASSERT_TRUE(done) << error_of(side);
            EXPECT_EQ(slurp_bytes(s_.target_disk / "small.txt"), "new small");
            EXPECT_EQ(slurp_bytes(s_.target_disk / decoy), "someone else's");
            EXPECT_EQ(part_files(s_.target_disk, decoy), std::vector<std::string>{});
        }
        fs::remove(s_.target_disk / decoy);
    }

private:
    // Sends the transfer of `name`; gives its side session.
    std::string start(const std::string& name, const std::string& what) {
        const std::string side = tag_ + "-" + what;
        nlohmann::json data{{"names", {name}},        {"sourcePath", s_.source_dir},
                            {"targetPath", s_.target_dir}, {"sideSessionId", side},
                            {"sourceClientTransferId", s_.source_id}, {"targetClientTransferId", s_.target_id}};
        c_.emit(term_msg(49, "req-" + side, data));
        return side;
    }
    void answer_overwrite(const std::string& side) {
        auto q = c_.wait_msg(54, side, std::chrono::seconds(30));
        ASSERT_TRUE(q) << error_of(side);
        const auto& p = (*q)["msg"]["payload"];
        c_.emit(term_msg(51, side, nlohmann::json{{"requestId", p["requestId"]}, {"code", 0}}));
    }
    void cancel_at_first_progress(const std::string& side) {
        auto progress = c_.wait_msg(57, side, std::chrono::seconds(30));
        ASSERT_TRUE(progress) << error_of(side);
        c_.emit(term_msg(54, side, nlohmann::json{{"respId", (*progress)["msg"]["payload"]["respId"]}}));
        // The temporary copy goes; the run answers once, as cancelled.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!part_files(s_.target_disk, ".small.txt.velmora-part").empty() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(part_files(s_.target_disk, ".small.txt.velmora-part"), std::vector<std::string>{});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(c_.wait_msg(49, side, std::chrono::milliseconds(1)));
        const auto failed = c_.payloads(51, "req-" + side);
        ASSERT_EQ(failed.size(), 1u) << error_of(side);
        EXPECT_EQ(failed.front()["message"], "cancelled") << error_of(side);
    }
    std::string error_of(const std::string& side) {
        auto e = c_.wait_msg(51, "req-" + side, std::chrono::milliseconds(1));
        return e ? (*e)["msg"]["payload"].dump() : std::string("no error event");
    }

    NodeClient& c_;
    TransferSides s_;
    std::string tag_;
};

}  // namespace velmora::test
