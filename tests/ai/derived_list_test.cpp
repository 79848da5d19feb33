// The saved-results listing over a real derived store in a temporary data
// directory: file results split by the file's current content, web snapshots
// raw and converted, the entry lines and the closing hint, and bad sources.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "ai/derived/derived_store.hpp"
#include "ai/tools/code/tool_derived_list.hpp"
#include "kiln/agent/tool.hpp"
#include "support/async.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace derived_list_test {

// 2026-01-02 03:04:05 UTC and a minute later.
constexpr std::int64_t kFirst = 1767323045000, kSecond = kFirst + 60000;

// Members are initialised in this order and rely on it: data needs tmp, the store's clock reads
// now, and the tool is built from store. The environment is set before the store and the tool
// exist.
class DerivedList : public testing::Test {
protected:
    ScratchDir tmp;
    EnvVar data{"VELMORA_DATA_DIR", (tmp.path / "data").string()};
    // Fixes the zone in which times are printed. Shanghai is eight hours ahead of UTC, so kFirst,
    // 03:04 UTC, is listed as 11:04.
    EnvVar tz{"TZ", "Asia/Shanghai"};
    // The store's clock reads this field through the captured this, so assigning to it moves the
    // time of later saves.
    std::int64_t now = kFirst;
    std::shared_ptr<DerivedStore> store = std::make_shared<DerivedStore>([this] { return now; });
    kiln_agent::DynamicTool tool = ToolDerivedList(store, nullptr).as_kiln_tool(nullptr);

    // Writing an existing name replaces its bytes under the same path. That is how a test makes
    // earlier results stale.
    fs::path write(const std::string& name, const std::string& bytes) {
        const auto p = tmp.path / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A result for the file as its reading tool saves it.
    Derived save_file(const fs::path& path, std::optional<std::string> question, std::optional<std::string> model,
                      const std::string& text) {
        DerivedInput in;
        in.kind = DerivedKind::Image;
        in.source = path.string();
        std::ifstream f(path, std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of a string.
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The hash is taken from the bytes on disk at this moment. The listing tells current
        // results from stale ones by the file's content, so a result belongs to the version that
        // existed when it was saved.
        in.source_hash = hex_digest(bytes, 16);
        in.question = question;
        in.model = model;
        in.content = text;
        // The key comes from the path and the variant from the question, so another question about
        // the same file is kept beside the earlier one.
        return store->save(DerivedStore::file_key(path), DerivedStore::variant_of(question), std::move(in));
    }
    struct Reply {
        std::optional<std::string> error;
        std::string text;
    };
    // Unlike the text the model reads, error here is the bare message of the error object. The
    // text is filled in both outcomes.
    Reply list(const nlohmann::json& args) {
        kiln_agent::ToolContext ctx;
        auto out = run_async(tool.execute(args.dump(), ctx));
        Reply r;
        if (out.error) r.error = out.error->message();
        const auto& c = out.model_content();
        r.text = c.empty() ? "" : std::get<kiln_core::Text>(c[0]).text;
        return r;
    }
    // The closing hint exactly as the tool prints it. It begins with a newline, which leaves a
    // blank line after the last entry, and names the derived folder under this test's data
    // directory.
    std::string hint() const {
        return "\n能用就直接 file_read 对应路径(按 offset/limit 翻页), 或用 code_search root=" +
               (tmp.path / "data" / "derived").string() +
               " 找; 只有内容不够或问题不同时才重新调用读取工具(图片换问题会各存一份, 传 refresh=true 强制重识别)。";
    }
};

TEST_F(DerivedList, FileResultsAreListedOldestFirstUntilTheFileChanges) {
    const auto photo = write("photo.png", "first content");
    // Three lines of content with a heading first: the listing counts all three, but its preview
    // skips "# x" and shows the second line.
    const auto a = save_file(photo, "数一数设备", "vision-m", "# x\nrack of four switches\nmore");
    now = kSecond;
    const auto b = save_file(photo, std::nullopt, std::nullopt, "whole description");

    const auto listed = list({{"source", photo.string()}});
    ASSERT_FALSE(listed.error) << *listed.error;
    // Token counts are taken from the saved results, so the expectation does not depend on how
    // tokens are estimated. The two times differ by the minute added to now.
    const std::string expected =
        "===== " + photo.string() + " (2 份) =====\n"
        "1. [图片识别] 提示词「数一数设备」 → " + a.md_path.string() + " (3 行, 约 " + std::to_string(a.meta.tokens) +
        " tokens, 模型 vision-m, 生成于 2026-01-02 11:04)\n   rack of four switches\n"
        "2. [图片识别] 提示词「(完整转写/描述)」 → " + b.md_path.string() + " (1 行, 约 " + std::to_string(b.meta.tokens) +
        " tokens, 模型 -, 生成于 2026-01-02 11:05)\n   whole description\n" + hint();
    EXPECT_EQ(listed.text, expected);

    // Edited: both predate the change.
    write("photo.png", "second content");
    // With nothing current left, the heading loses its count and one sentence gives the number of
    // stale results.
    const auto stale = list({{"source", photo.string()}});
    EXPECT_EQ(stale.text, "===== " + photo.string() +
                              " =====\nno usable saved results (2 stale results predate the file change and no longer apply)\n" +
                              hint());
    // One current beside the stale: counted below the list.
    save_file(photo, "新问题", std::nullopt, "new");
    // Only the result saved after the edit matches the new content. It is numbered from 1, and the
    // two older ones appear only as a count.
    const auto mixed = list({{"source", photo.string()}});
    EXPECT_NE(mixed.text.find(" (1 份) =====\n1. [图片识别] 提示词「新问题」"), std::string::npos) << mixed.text;
    EXPECT_NE(mixed.text.find("另有 2 份是文件改动前的旧结果, 已不适用。\n"), std::string::npos) << mixed.text;

    // Gone, or no regular file: every result, none stale; a FIFO answers at once.
    fs::remove(photo);
    // Three are the two results for the first content and the one for the second: with the file
    // gone there is no content to compare them with.
    EXPECT_NE(list({{"source", photo.string()}}).text.find(" (3 份) ====="), std::string::npos);
    // Opening a pipe for reading blocks until a writer appears, so a listing that tried to hash it
    // would hang. The result is filled in by hand because save_file would open the pipe as well.
    const auto fifo = tmp.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DerivedInput in;
    in.source = fifo.string();
    // An invented hash that nothing is compared with; the entry must still be listed as usable.
    in.source_hash = "0123456789abcdef";
    in.question = "q";
    in.content = "t";
    store->save(DerivedStore::file_key(fifo), DerivedStore::variant_of(in.question), std::move(in));
    const auto piped = list({{"source", fifo.string()}});
    EXPECT_NE(piped.text.find("===== " + fifo.string() + " (1 份) =====\n1. [图片识别] 提示词「q」"), std::string::npos)
        << piped.text;
}

TEST_F(DerivedList, WebSnapshotsRawAndConvertedCountAsOneAddressInAnyCase) {
    // The raw flag is part of the key while the variant is the same for both, so a raw and a
    // converted snapshot of one address are stored separately and neither replaces the other.
    auto snapshot = [&](const std::string& url, bool raw, const std::string& text) {
        DerivedInput in;
        in.kind = DerivedKind::Web;
        in.source = url;
        // One hour of life; now moves on by only a minute, so both snapshots are still valid when
        // they are listed.
        in.ttl_secs = 3600;
        in.content = text;
        return store->save(DerivedStore::web_key(url, raw), "content", std::move(in));
    };
    const std::string url = "HTTPS://Docs.Example.org/Page";
    const auto text = snapshot(url, false, "Page text");
    now = kSecond;
    const auto raw = snapshot(url, true, "<p>Page text</p>");
    // The sources mix a padded copy, a repeat, a blank entry and an address with no results. The
    // blank one does not fail the call as long as others remain.
    const auto listed = list({{"sources", {"  " + url + "  ", url, "", "https://nothing.example/"}}});
    ASSERT_FALSE(listed.error) << *listed.error;
    EXPECT_NE(listed.text.find("===== " + url + " (2 份) =====\n1. [网页快照] 提示词「(完整转写/描述)」 → " +
                               text.md_path.string()),
              std::string::npos)
        << listed.text;
    EXPECT_NE(listed.text.find("2. [网页快照] 提示词「(完整转写/描述)」 → " + raw.md_path.string()), std::string::npos);
    // An address without results still gets its own section, here with no stale count as nothing
    // was ever saved for it.
    EXPECT_NE(listed.text.find("===== https://nothing.example/ =====\nno usable saved results\n"), std::string::npos);
    // find returns the first occurrence; if that one ends exactly at the end of the text, there is
    // no earlier copy.
    EXPECT_EQ(listed.text.find(hint()), listed.text.size() - hint().size()) << "the hint comes once, last";
}

TEST_F(DerivedList, BadSourcesFailTheWholeCall) {
    // Holds 51 addresses at first, one over the limit, and becomes fifty only after the erase
    // below.
    nlohmann::json fifty = nlohmann::json::array();
    for (int i = 0; i < 51; ++i) fifty.push_back("https://e.example/" + std::to_string(i));
    EXPECT_EQ(list({{"sources", fifty}}).error.value_or(""), "sources allows at most 50 entries, got 51");
    fifty.erase(fifty.begin());
    EXPECT_FALSE(list({{"sources", fifty}}).error) << "fifty pass";
    // Blank entries are dropped before the check, so a list of only blanks gives the same error as
    // no source at all.
    EXPECT_EQ(list({{"sources", {" ", ""}}}).error.value_or(""), "source is empty");
    EXPECT_EQ(list(nlohmann::json::object()).error.value_or(""), "source is empty");
    // One relative path fails the whole call although the other two sources are acceptable.
    EXPECT_EQ(list({{"source", "/abs/file"}, {"sources", {"relative/file", "https://e.example/"}}}).error.value_or(""),
              "path must be absolute: relative/file");
    // Overrides the fixture's value from here on. The path is absolute and passes the path check,
    // so the missing variable is what is reported; only the start of the message is compared.
    EnvVar no_data{"VELMORA_DATA_DIR", std::nullopt};
    EXPECT_TRUE(list({{"source", "/abs/file"}}).error.value_or("").starts_with("VELMORA_DATA_DIR not set"));
}

}  // namespace
}  // namespace velmora::test
