// How the device and group list tools read a keyword, rank what it hits and
// cut pages.
#include <gtest/gtest.h>

#include "ai/tools/remote/tool_device_list.hpp"
#include "ai/tools/remote/tool_group.hpp"

namespace velmora::test {
namespace device_list_test {

// Feeds small hand-made device and group lists to the static filter and score functions, with no
// tool call or service behind them. A keyword string first becomes a word list through
// device_search::words; the filters take that list and return the rows it hits, best first.
// Comparing ids alone is enough to check both which rows came back and in what order.
RespDevice device(std::string id, std::string name, std::string host) {
    RespDevice d;
    d.device.id = std::move(id);
    d.device.name = std::move(name);
    d.device.host = std::move(host);
    return d;
}

std::vector<std::string> ids_of(const std::vector<RespDevice>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.device.id);
    return out;
}

TEST(DeviceList, keywords_split_at_unicode_white_space_and_keep_repeats) {
    using device_search::words;
    EXPECT_TRUE(words(std::nullopt).empty());
    EXPECT_TRUE(words(std::string("")).empty());
    EXPECT_TRUE(words(std::string(" \t\u3000 ")).empty());
    // The ideographic space U+3000 and the tab part words just as a plain space does, while dots
    // do not, so an address prefix stays one word.
    EXPECT_EQ(words(std::string(" web\u300010.0.0  a\ta ")), (std::vector<std::string>{"web", "10.0.0", "a", "a"}));
}

TEST(DeviceList, devices_rank_by_words_hit_then_name_then_list_order) {
    // The service's order: newest first.
    std::vector<RespDevice> all = {device("id-db", "db", "10.0.0.9"),       device("id-web", "Web-01", "10.0.0.5"),
                                   device("id-x", "mail", "192.168.1.1"),   device("id-b", "beta", "h1"),
                                   device("id-a", "Alpha", "h2"),           device("id-n1", "node", "n"),
                                   device("id-n2", "NODE", "n"),            device("ID-CASE", "other", "o")};
    // For "web 10.0.0", id-web hits both words and scores 2, while id-db hits only the address and
    // scores 1. The node row also shows that names compare without case: a case-sensitive order
    // would put NODE before node.
    struct Case {
        const char* keyword;
        std::vector<std::string> ids;
    } cases[] = {
        {"web 10.0.0", {"id-web", "id-db"}},
        // One point per word, however many fields it hits.
        {"a a", {"id-a", "id-b", "id-x"}},
        {"h", {"id-a", "id-b", "ID-CASE"}},
        // Equal names keep the service's order.
        {"node", {"id-n1", "id-n2"}},
        // Ids match exactly; another case misses them (and the name and host do not hold it).
        {"id-case", {}},
        {"ID-CASE", {"ID-CASE"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        EXPECT_EQ(ids_of(ToolDeviceList::filter_devices(all, device_search::words(std::string(c.keyword)))), c.ids);
    }
    // An empty word list means no filter, so the whole list comes back rather than nothing.
    EXPECT_EQ(ids_of(ToolDeviceList::filter_devices(all, {})).size(), all.size());
}

TEST(DeviceList, groups_rank_by_their_id_name_and_members_but_not_member_hosts) {
    std::vector<RespAiGroupInfo> groups = {
        {"000000", "DefaultGroup", {{"d1", "web-01"}}},
        {"g-core", "Core switches", {{"d2", "sw-a"}, {"d3", "sw-b"}}},
        {"g-empty", "Empty", {}},
    };
    struct Case {
        const char* keyword;
        std::vector<std::string> ids;
    } cases[] = {
        {"g-core", {"g-core"}},
        {"d3", {"g-core"}},
        {"WEB", {"000000"}},
        {"sw core", {"g-core"}},
        {"empty", {"g-empty"}},
        {"127.0.0.1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        std::vector<std::string> got;
        for (const auto& g : ToolGroup::filter_groups(groups, device_search::words(std::string(c.keyword))))
            got.push_back(g.id);
        EXPECT_EQ(got, c.ids);
    }
    // A repeated word scores each time it stands in the list: sw, core and sw give 3, not 2.
    EXPECT_EQ(ToolGroup::score_group(groups[1], device_search::words(std::string("sw core sw"))), 3u);
}

// Sizes out of range move to the nearest bound instead of being refused: 0 becomes 1 and 50
// becomes 20.
TEST(DeviceList, page_sizes_are_clamped_to_one_through_twenty) {
    for (auto [asked, size] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 1}, {5, 5}, {20, 20}, {50, 20}}) {
        EXPECT_EQ(device_search::page_size(asked), size) << asked;
    }
}

}  // namespace
}  // namespace velmora::test
