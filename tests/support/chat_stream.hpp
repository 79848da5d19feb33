// Chat-completions answers of the scripted model peer: a streamed text in
// pieces, and a failing answer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/entity/ai_provide.hpp"
#include "support/model_peer.hpp"

namespace velmora::test {

inline std::string completion_chunk(const nlohmann::json& delta, const nlohmann::json& finish = nullptr) {
    nlohmann::json c = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"model", "m"},
                        {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
}

// The texts as streamed content pieces, the first after `delay_ms`.
inline Transcript streamed_answer(std::vector<std::string> texts, int delay_ms = 0) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    for (auto& s : texts) {
        t.pieces.push_back({completion_chunk({{"content", s}}), delay_ms});
        delay_ms = 0;
    }
    t.pieces.push_back({completion_chunk(nlohmann::json::object(), "stop"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

// An HTTP status with a JSON body.
inline Transcript status_answer(int status, std::string body) {
    Transcript t;
    t.status = status;
    t.framing = Transcript::Framing::Length;
    t.headers = {{"content-type", "application/json"}};
    t.pieces = {{std::move(body), 0}};
    return t;
}

// An OpenAI-style provider row "p1" whose endpoint is the peer.
inline entity::ai_provide::Model peer_provide(const ModelPeer& peer) {
    entity::ai_provide::Model r;
    r.id = "p1";
    r.url = peer.url();
    r.model = "gpt-4o";
    r.key = "sk-x";
    r.provider = 0;
    return r;
}

// HTTP 500 with a provider error body.
inline Transcript failing_answer() { return status_answer(500, R"({"error":{"message":"down"}})"); }

}  // namespace velmora::test
