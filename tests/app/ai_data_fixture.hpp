// The assistant's data routes on the running server over a real app.db:
// the chat store's fixture with the project, plan and skill tables started,
// and the socket events of one client read back in order.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "app/chat_fixture.hpp"
#include "base/dao/dao_ai_plan_run.hpp"
#include "base/dao/dao_ai_plan_task.hpp"
#include "base/dao/dao_ai_project.hpp"
#include "base/dao/dao_ai_skill.hpp"

namespace velmora::test {

class AiDataApi : public ChatApi {
protected:
    void SetUp() override {
        ChatApi::SetUp();
        started<AiProjectDao>();
        started<AiPlanTaskDao>();
        started<AiPlanRunDao>();
        started<AiSkillDao>();
    }

    // (type, session id) of the client's "msg" events of the given types, in order.
    static std::vector<std::pair<int, std::string>> events(NodeClient& c, const std::set<int>& types) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& l : c.lines()) {
            if (!l.contains("msg") || !types.count(l["msg"]["type"].get<int>())) continue;
            out.emplace_back(l["msg"]["type"].get<int>(), l["msg"]["session_id"].get<std::string>());
        }
        return out;
    }
    static void write(const std::filesystem::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    json ok_data(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto e = envelope(method, target, body);
        EXPECT_EQ(e["code"], 200) << method << " " << target << ": " << e;
        return e["data"];
    }
};

}  // namespace velmora::test
