// Notices of fired alerts: the desktop notification, the mail through the
// account service and the chat webhook, with a loopback HTTP listener as the
// account service and as the webhook receiver.
#include <gtest/gtest.h>

#include "alert_fixture.hpp"
#include "base/dao/dao_account_token.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_notify_mail.hpp"
#include "platform/service/service_notify_webhook.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace alert_notice_test {

using Reply = FakeAccountService::Reply;

class AlertNotices : public AlertFixture {
protected:
    void SetUp() override {
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        // The real desktop layer: on this platform its notification is a log line.
        app.add<DesktopShell>(std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-test", "velmora", "0.1.0"},
                                                           std::vector<std::string>{"velmora"}));
        AlertFixture::SetUp();
        started<AccountTokenDao>();
        BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_configure(fake.base(), std::chrono::milliseconds(3000));
        BaseApiService::api_set_token(std::string("tok"));
    }
    void settings(const std::string& assignments) {
        RawDb(file).exec("UPDATE config SET " + assignments);
        run(app.require<ConfigDao>()->load());
    }
    void sign_in() {
        entity::account_token::Model t;
        t.id = "000000";
        t.token = "tok";
        run(app.require<AccountTokenDao>()->insert(t));
    }
    std::vector<FakeAccountService::Request> to(const std::string& target) {
        std::vector<FakeAccountService::Request> out;
        for (auto& r : fake.requests()) {
            if (r.target == target) out.push_back(r);
        }
        return out;
    }

    FakeAccountService fake;
};

TEST_F(AlertNotices, a_fired_alert_goes_to_tray_mail_and_webhook_in_that_order) {
    sign_in();
    std::vector<std::string> order;
    std::mutex order_mutex;
    LogCapture log;
    fake.on([&](const FakeAccountService::Request& r) {
        std::lock_guard g(order_mutex);
        // The desktop notification has been shown before any request is made.
        for (auto& line : log.lines()) {
            if (line.rfind("[shell] notification [Alert]", 0) == 0 && order.empty()) order.push_back("tray");
        }
        order.push_back(r.target);
        if (r.target == "/api/notifyApi/sendMail") return FakeAccountService::envelope(200, "OK", "true");
        return Reply{200, R"({"errcode":0,"errmsg":"ok"})", {}};
    });
    settings("notify_tray_enabled = 1, notify_enabled = 1, notify_email = ' ops@example.com ', "
             "notify_webhook_enabled = 1, notify_webhook_kind = 1, notify_webhook_url = '" + fake.base() + "/hook'");
    auto j = job(1, "0", 1);
    sample(j, "5");
    auto e = episodes(j).at(0);
    const std::string device = "dev1";
    const std::string title = "[Alert] " + device + " - CPU";
    const std::string body = "Device: " + device + "\nIndicator: CPU\nValue: 5\nThreshold: 0\nFired at (ms): " +
                             std::to_string(e.alert_at);
    EXPECT_EQ(log.count("[shell] notification " + title + ": " + body), 1u);

    ASSERT_EQ(order, (std::vector<std::string>{"tray", "/api/notifyApi/sendMail", "/hook"}));
    auto mail = to("/api/notifyApi/sendMail").at(0);
    EXPECT_EQ(mail.body, json({{"to", {" ops@example.com "}}, {"subject", title}, {"body", body}}).dump());
    EXPECT_EQ(mail.body.find("{\"body\""), 0u) << "members in the order body, subject, to";
    EXPECT_EQ(mail.headers["authorization"], "Bearer tok");
    EXPECT_EQ(mail.headers["x-client-version"], "0.1.0");
    auto hook = to("/hook").at(0);
    EXPECT_EQ(hook.body, json({{"msgtype", "text"}, {"text", {{"content", title + "\n" + body}}}}).dump());
    EXPECT_EQ(hook.headers["content-type"], "application/json");
    for (auto& line : log.lines()) EXPECT_EQ(line.find("[alert]"), std::string::npos) << line;
}

TEST_F(AlertNotices, a_failing_channel_does_not_stop_the_next_and_unknown_names_are_named_so) {
    // No account token: the mail fails with 40020 before any request.
    fake.on([&](const FakeAccountService::Request&) { return Reply{200, R"({"errcode":0})", {}}; });
    settings("notify_tray_enabled = 0, notify_enabled = 1, notify_email = 'ops@example.com', "
             "notify_webhook_enabled = 1, notify_webhook_kind = 1, notify_webhook_url = '" + fake.base() + "/hook'");
    auto j = job(1, "0", 1);
    RawDb(file).exec("DELETE FROM job_device WHERE id = '" + j.jd + "'");
    run(app.require<JobDeviceDao>()->load());
    LogCapture log;
    sample(j, "5");
    auto e = episodes(j).at(0);
    EXPECT_EQ(to("/api/notifyApi/sendMail").size(), 0u);
    EXPECT_EQ(log.count("[alert] send mail failed alert=" + e.id + ": code=40020 message="), 1u) << [&] {
        std::string all;
        for (auto& l : log.lines()) all += l + "\n";
        return all;
    }();
    auto hook = to("/hook");
    ASSERT_EQ(hook.size(), 1u);
    EXPECT_NE(hook[0].body.find("[Alert] Unknown device - CPU"), std::string::npos) << hook[0].body;

    // Channels all off: nothing is sent and nothing is looked up.
    settings("notify_enabled = 0, notify_webhook_enabled = 0, notify_tray_enabled = 0");
    auto quiet = job(1, "0", 1);
    sample(quiet, "5");
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(AlertNotices, webhook_kinds_send_sorted_bodies_and_judge_answers_by_kind) {
    std::string answer;
    unsigned status = 200;
    fake.on([&](const FakeAccountService::Request&) { return Reply{status, answer, {}}; });
    auto webhook = app.require<NotifyWebhookService>();
    const auto url = fake.base() + "/hook";
    struct Case {
        std::int16_t kind;
        std::optional<std::string> extra;
        unsigned status;
        std::string answer;
        std::string body;    // expected request body, empty: no request
        std::string error;   // expected error text, empty: accepted
    };
    const std::string k1 = R"({"msgtype":"text","text":{"content":"hi"}})";
    const std::string k3 = R"({"content":{"text":"hi"},"msg_type":"text"})";
    const Case cases[] = {
        {1, std::nullopt, 200, R"({"errcode":0})", k1, ""},
        {2, "ignored", 200, R"({"errcode":0})", k1, ""},
        {1, std::nullopt, 200, R"({"errcode":0.0})", k1, R"({"errcode":0.0})"},
        {1, std::nullopt, 200, R"({"errmsg":"x"})", k1, R"({"errmsg":"x"})"},
        {3, std::nullopt, 200, R"({"code":1,"StatusCode":0})", k3, ""},
        {3, std::nullopt, 200, R"({"code":0})", k3, ""},
        {3, std::nullopt, 200, R"({"StatusCode":"0"})", k3, R"({"StatusCode":"0"})"},
        {4, "  42  ", 200, R"({"ok":true})", R"({"chat_id":"42","text":"hi"})", ""},
        {4, "42", 200, R"({"ok":"true"})", R"({"chat_id":"42","text":"hi"})", R"({"ok":"true"})"},
        {4, "   ", 200, "", "", "telegram chat_id is empty"},
        {4, std::nullopt, 200, "", "", "telegram chat_id is empty"},
        {0, std::nullopt, 200, "", "", "unknown webhook kind: 0"},
        {5, std::nullopt, 200, "", "", "unknown webhook kind: 5"},
        {1, std::nullopt, 500, R"({"errcode":0})", k1, R"(webhook http 500 Internal Server Error: {"errcode":0})"},
        {1, std::nullopt, 200, "not json", k1, "parse webhook response"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        status = c.status;
        auto before = fake.requests().size();
        std::string error;
        try {
            run(webhook->send(c.kind, url, c.extra, "hi"));
        } catch (const Error& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error) << c.kind << " " << c.answer;
        auto requests = fake.requests();
        if (c.body.empty()) {
            EXPECT_EQ(requests.size(), before) << "no request for " << c.error;
        } else {
            ASSERT_EQ(requests.size(), before + 1) << c.answer;
            EXPECT_EQ(requests.back().body, c.body);
        }
    }
}

TEST_F(AlertNotices, a_hung_webhook_is_given_up_after_its_bound) {
    fake.on([&](const FakeAccountService::Request&) {
        return Reply{200, R"({"errcode":0})", {}, std::chrono::milliseconds(NotifyWebhookService::kRequestLimit) + std::chrono::seconds(3)};
    });
    auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
        run(app.require<NotifyWebhookService>()->send(1, fake.base() + "/hook", std::nullopt, "hi"));
    } catch (const Error& e) {
        error = e.message();
    }
    EXPECT_EQ(error, "request webhook");
    EXPECT_LT(std::chrono::steady_clock::now() - started, NotifyWebhookService::kRequestLimit + std::chrono::seconds(2));
}

TEST_F(AlertNotices, mail_answers_data_or_the_service_message_and_needs_a_token) {
    std::string error;
    try {
        run_value(app.require<NotifyMailService>()->send_mail({"a@b"}, "s", "b"));
    } catch (const std::exception& e) {
        auto* biz = find_biz_error(e);
        ASSERT_TRUE(biz) << e.what();
        EXPECT_EQ(biz->code, 40020);
        error = "refused";
    }
    EXPECT_EQ(error, "refused");
    EXPECT_TRUE(fake.requests().empty());

    sign_in();
    fake.on([](const FakeAccountService::Request&) { return FakeAccountService::envelope(200, "OK", R"({"sent":1})"); });
    auto data = run_value(app.require<NotifyMailService>()->send_mail({}, "s", "b"));
    EXPECT_EQ(data.dump(), R"({"sent":1})");
    EXPECT_EQ(fake.requests().back().body, R"({"body":"b","subject":"s","to":[]})");
    fake.on([](const FakeAccountService::Request&) { return FakeAccountService::envelope(500, "mail down"); });
    EXPECT_THROW(
        {
            try {
                run_value(app.require<NotifyMailService>()->send_mail({"a@b"}, "s", "b"));
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "mail down");
                throw;
            }
        },
        Error);
}

}  // namespace
}  // namespace velmora::test
