// Synthetic input: the key and button names, and the five input bodies
// reaching the GTK test window on a display of the test's own.
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "desktop/linux/x_input.hpp"
#include "support/desktop_session.hpp"

namespace velmora::x_input {
namespace x_input_test {

using test::DesktopApp;
using test::DesktopSession;
using namespace std::chrono_literals;

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(XInputNames, ButtonsAndCombos) {
    EXPECT_EQ(parse_button(""), Button::Left);
    EXPECT_EQ(parse_button("  "), Button::Left);
    EXPECT_EQ(parse_button("RIGHT"), Button::Right);
    EXPECT_EQ(parse_button(" Middle "), Button::Middle);
    EXPECT_EQ(failure_of([] { parse_button(" Primary "); }), "unknown mouse button: primary");

    struct Case {
        std::string combo;
        std::vector<unsigned long> keys;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"Cmd + Shift + T", {XK_Super_L, XK_Shift_L, 't'}, ""},
        {"ctrl++", {XK_Control_L}, ""},
        {"cmd+A", {XK_Super_L, 'a'}, ""},
        {"alt+F12", {XK_Alt_L, XK_F12}, ""},
        {"win+pageDown", {XK_Super_L, XK_Next}, ""},
        {"É", {0xc9}, ""},      // not lower-cased: only ASCII letters are
        {"世", {0x01000000UL | 0x4e16}, ""},
        {"", {}, "empty key combo: "},
        {"+", {}, "empty key combo: +"},
        {"cmd+foo", {}, "unknown key: foo"},
        {"cmd+F13", {}, "unknown key: f13"},
    };
    for (const auto& c : cases) {
        if (!c.error.empty()) {
            EXPECT_EQ(failure_of([&] { parse_combo(c.combo); }), c.error) << c.combo;
            continue;
        }
        std::vector<unsigned long> got;
        for (const auto& k : parse_combo(c.combo)) got.push_back(k.keysym);
        EXPECT_EQ(got, c.keys) << c.combo;
    }
}

class XInput : public testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new DesktopSession();
        if (session_->ok()) session_->enter();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_->ok()) GTEST_SKIP() << "no test desktop here: " << session_->why();
        app_ = std::make_unique<DesktopApp>(session_->env());
        auto geometry = app_->wait_for("geometry");
        ASSERT_TRUE(geometry) << "the test window never mapped";
        geometry_ = *geometry;
    }
    int at(const char* what, int i) const { return geometry_[what][i].get<int>(); }
    // What the window printed, for failure messages.
    std::string seen() { return nlohmann::json(app_->events()).dump(); }
    // Runs a body the way the service does: on the input thread.
    void on_input(const std::function<void()>& body) { run_on_input_thread(body); }

    static DesktopSession* session_;
    std::unique_ptr<DesktopApp> app_;
    nlohmann::json geometry_;
};
DesktopSession* XInput::session_ = nullptr;

TEST_F(XInput, ClicksReachTheWindowWithTheirButtonAndCount) {
    const int x = at("press", 0), y = at("press", 1);
    on_input([&] { click(x, y, "", false); });
    ASSERT_TRUE(app_->wait_for("pressed")) << "the button never saw the click";
    const int px = at("pad", 0), py = at("pad", 1);
    on_input([&] { click(px, py, "RIGHT", false); });
    auto right = app_->wait_until([](const nlohmann::json& e) { return e.contains("click") && e["click"][0] == 3; });
    ASSERT_TRUE(right) << seen();
    EXPECT_EQ((*right)["click"], nlohmann::json({3, 1, px, py}));
    on_input([&] { click(px + 5, py, "left", true); });
    auto twice = app_->wait_until([](const nlohmann::json& e) { return e.contains("click") && e["click"][1] == 2; });
    ASSERT_TRUE(twice) << "no double click arrived: " << seen();
    EXPECT_EQ((*twice)["click"][0], 1);

    // A bad button fails after the connection opens and before the pointer moves.
    on_input([] { move_mouse(5, 6); });
    EXPECT_EQ(failure_of([&] { on_input([] { click(300, 300, "primary", false); }); }), "unknown mouse button: primary");
    const std::string where = test::DesktopSession::env_of(*session_, "xdotool getmouselocation --shell");
    EXPECT_NE(where.find("X=5\nY=6\n"), std::string::npos) << where;
}

TEST_F(XInput, KeysAndTextArriveAsTyped) {
    on_input([&] { click(at("entry_at", 0), at("entry_at", 1), "", false); });
    ASSERT_TRUE(app_->wait_for("press_at"));
    // Characters of the keyboard map, plain and shifted. (Characters that no key types go
    // through a spare key remapped for the body; a GTK window does not always see the new
    // mapping before the key, so they are left out here.)
    on_input([] { type_text("Hello, world 42!"); });
    EXPECT_TRUE(app_->wait_until([](const nlohmann::json& e) { return e.value("entry", "") == "Hello, world 42!"; }))
        << "the entry never held the typed text: " << seen();
    on_input([] { type_text(""); });

    on_input([] { key_combo("Cmd + Shift + T"); });
    auto shifted = app_->wait_until([](const nlohmann::json& e) { return e.contains("key") && e["key"] == "T"; });
    ASSERT_TRUE(shifted) << seen();
    EXPECT_EQ((*shifted)["mods"], nlohmann::json({"shift", "super"}));
    on_input([] { key_combo("cmd+A"); });
    auto plain = app_->wait_until([](const nlohmann::json& e) { return e.contains("key") && e["key"] == "a"; });
    ASSERT_TRUE(plain) << seen();
    EXPECT_EQ((*plain)["mods"], nlohmann::json({"super"}));
    on_input([] { key_combo("ctrl++"); });
    EXPECT_TRUE(app_->wait_until([](const nlohmann::json& e) { return e.contains("key") && e["key"] == "Control_L"; })) << seen();
    on_input([] { key_combo("Return"); });
    EXPECT_TRUE(app_->wait_until([](const nlohmann::json& e) { return e.value("submit", "") == "Hello, world 42!Ta"; })) << seen();  // the combos typed into the entry too
    EXPECT_EQ(failure_of([&] { on_input([] { key_combo("cmd+foo"); }); }), "unknown key: foo");
}

TEST_F(XInput, WithoutADisplayInputCannotStart) {
    const std::string display = session_->display();
    ::setenv("DISPLAY", ":9999", 1);
    EXPECT_EQ(failure_of([&] { on_input([] { move_mouse(1, 1); }); }), "failed to initialize input simulation: cannot open display :9999");
    EXPECT_EQ(failure_of([&] { on_input([] { click(1, 1, "primary", false); }); }),
              "failed to initialize input simulation: cannot open display :9999");
    ::setenv("DISPLAY", display.c_str(), 1);
    on_input([] { scroll(0, false); });
}

}  // namespace
}  // namespace velmora::x_input
