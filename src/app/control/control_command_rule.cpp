/*
 * Declares the command rule controller with all generic routes and adds "/create", which splits a
 * typed pattern into words before calling the service.
 */
#include "app/control/control_command_rule.hpp"

#include "core/api/req_command_rule.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(CommandRuleController, CommandRuleService, "/command_rule", kAllCrudRoutes);

namespace {

// The pattern's words at Unicode white space; empty pieces dropped.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (std::size_t pos = 0; pos < text.size();) {
        auto step = utf8_util::decode_at(text, pos);
        // Bytes that don't decode are kept as part of the word. For example, "git  push " gives
        // "git" and "push".
        if (step.valid && utf8_util::is_white_space(step.cp)) {
            if (!word.empty()) out.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before the next word.
            word.clear();
        } else {
            word.append(text.substr(pos, step.len));
        }
        pos += step.len;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

void create_route(http::RouteSet& set) {
    set.post("/create", http::with_json<ReqCreateCommandRule>([](http::Request& req, ReqCreateCommandRule body) {
        auto c = controller_of<CommandRuleController>(req);
        // A missing device_id or justification reaches the service as an empty string.
        return result_of(c->get_service().create(words_of(body.pattern), body.decision, body.device_id.value_or(""),
                                                 body.justification.value_or("")));
    }));
}

}  // namespace

// Uses the same prefix as the macro above, so "/create" joins the generic routes.
VELMORA_ROUTES("/command_rule", create_route);

}  // namespace velmora
