// The result envelope, business errors and paged rows.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include <string>
#include <vector>

#include "core/api/query_page.hpp"
#include "core/api/result_model.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora {
namespace test_result_model {

// A small record with one text and one number, so that lists and pages of objects can be checked
// as exact JSON.
struct Row {
    std::string id;
    int n = 0;
};
// The field list sets the key order in text output: id comes before n in the strings expected
// below.
VELMORA_JSON(Row, (id, n))

TEST(ResultModel, success_forms) {
    // Success without a payload type still writes "data":null, whereas the failures below have no
    // data key at all.
    EXPECT_EQ(ResultModel<>::ok().to_json(), R"({"code":200,"message":"OK","data":null})");
    EXPECT_EQ(ResultModel<std::string>::ok("x").to_json(), R"({"code":200,"message":"OK","data":"x"})");
    EXPECT_EQ(ResultModel<std::vector<Row>>::ok({{"a", 1}}).to_json(),
              R"({"code":200,"message":"OK","data":[{"id":"a","n":1}]})");
    // The line form is the same JSON plus one trailing newline.
    EXPECT_EQ(ResultModel<bool>::ok(true).to_json_line(), "{\"code\":200,\"message\":\"OK\",\"data\":true}\n");
}

TEST(ResultModel, failures_carry_no_data) {
    struct Case {
        // The lambdas need an explicit int return: a body that only throws is deduced as void,
        // which std::function<int()> does not accept.
        std::function<int()> service;
        std::string json;
    };
    // A code raised without its own text gives a null message. For other errors the outermost
    // context comes first and the causes follow: a single cause is unnumbered, two are numbered
    // from 0, and a second line inside a cause is indented to line up with its first.
    const std::vector<Case> cases = {
        {[]() -> int { throw to_error(ResultCode::ConfigMissing); }, R"({"code":40024,"message":null})"},
        {[]() -> int { throw BizError(40093, "abc").to_error(); }, R"({"code":40093,"message":"abc"})"},
        // A business error keeps its code and message under context layers.
        {[]() -> int { throw to_error(ResultCode::ChatNotFound).context("open chat").context("run"); },
         R"({"code":40011,"message":null})"},
        {[]() -> int { throw Error("A"); }, R"({"code":500,"message":"A"})"},
        {[]() -> int { throw Error("A").context("B"); }, R"({"code":500,"message":"B\n\nCaused by:\n    A"})"},
        {[]() -> int { throw Error("A\nsecond").context("B").context("C"); },
         R"({"code":500,"message":"C\n\nCaused by:\n    0: B\n    1: A\n       second"})"},
        {[]() -> int { throw std::runtime_error("plain"); }, R"({"code":500,"message":"plain"})"},
    };
    for (const auto& c : cases) {
        auto m = ResultModel<int>::from_result(c.service);
        EXPECT_EQ(m.to_json(), c.json);
        // These failures, code 500 included, travel as HTTP 200; the caller must read the code in
        // the body.
        EXPECT_EQ(m.http_status(), 200u);
    }
}

// The default logger's lines while it lives.
class LogCapture {
public:
    // The previous logger is saved before the swap, so the destructor can put it back.
    LogCapture() : saved_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Only level and message are printed, because a timestamp would make the exact comparison
        // impossible.
        sink->set_pattern("%l %v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    }
    // The sink writes into out_ by reference, so the default logger must be replaced here, before
    // the members are destroyed.
    ~LogCapture() { spdlog::set_default_logger(saved_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> saved_;
};

TEST(ResultModel, logs_every_failure_once) {
    // The capture has to exist before the first call, or that call's line goes to the old logger.
    LogCapture log;
    // The context "save" does not show in the expected line: a business error logs only its code
    // and message, while a plain error logs its whole chain on one line, as "B: A".
    ResultModel<>::from_result([] { throw to_error(ResultCode::ConfigMissing).context("save"); });
    ResultModel<>::from_result([] { throw BizError(40093, "id-1").to_error(); });
    ResultModel<>::from_result([] { throw Error("A").context("B"); });
    // A success must add no line.
    ResultModel<>::from_result([] {});
    EXPECT_EQ(log.text(),
              "error [result] biz error code=40024 message=\n"
              "error [result] biz error code=40093 message=id-1\n"
              "error [result] error=B: A\n");
}

TEST(ResultModel, unauthorized_answers_http_401) {
    auto m = ResultModel<>::from_result([] { throw to_error(ResultCode::Unauthorized); });
    EXPECT_EQ(m.to_json(), R"({"code":401,"message":null})");
    EXPECT_EQ(m.http_status(), 401u);
    // The body code does not become the HTTP status in general: 503 is still answered with 200,
    // unlike 401 above.
    EXPECT_EQ(ResultModel<>::failure({503, std::string("system warming up")}).http_status(), 200u);
}

TEST(BizError, text_forms_and_lookup) {
    BizError e(ResultCode::ConfigMissing);
    // The message is empty text here, though the JSON envelope writes null for the same error.
    EXPECT_EQ(e.display(), "code=40024 message=");
    EXPECT_EQ(e.debug(), R"(BizError { code: 40024, message: "" })");
    EXPECT_EQ(BizError(7, "say \"hi\"\n").debug(), R"(BizError { code: 7, message: "say \"hi\"\n" })");

    Error wrapped = BizError(40093, "row-1").to_error().context("import");
    // The lookup sees through the added context and returns a pointer, null when there is no
    // business error; hence the fatal assertion before it is dereferenced.
    ASSERT_NE(find_biz_error(wrapped), nullptr);
    EXPECT_EQ(find_biz_error(wrapped)->message, "row-1");
    EXPECT_EQ(wrapped.detailed(), "import: code=40093 message=row-1");
    // A foreign error that merely names the business error is not searched.
    EXPECT_EQ(find_biz_error(std::runtime_error("code=40093 message=row-1")), nullptr);
}

TEST(QueryPage, cuts_pages_without_clamping) {
    std::vector<int> all(12);
    for (int i = 0; i < 12; ++i) all[static_cast<size_t>(i)] = i;
    struct Case {
        std::uint64_t number, size;
        std::vector<int> rows;
    };
    // Pages count from 0: page 2 of size 5 starts at row 10 and has two rows left, and page 3
    // would start at 15, past the 12 rows. In the last case the 64-bit product of number and size
    // wraps to 1, so a plain multiplication would wrongly yield rows from index 1.
    const std::vector<Case> cases = {
        {0, 5, {0, 1, 2, 3, 4}}, {2, 5, {10, 11}}, {3, 5, {}}, {1, 0, {}}, {UINT64_MAX, UINT64_MAX, {}},
    };
    for (const auto& c : cases) {
        auto page = QueryPage<int>::make(c.number, c.size, all);
        EXPECT_EQ(page.rows, c.rows);
        // The total counts the rows before cutting, and number and size come back as requested,
        // even for an empty page.
        EXPECT_EQ(page.total, 12u);
        EXPECT_EQ(page.page_number, c.number);
        EXPECT_EQ(page.page_size, c.size);
    }
    EXPECT_EQ(QueryPage<int>::make(0, 5, {}).total, 0u);
}

TEST(QueryPage, key_order_of_text_and_tree) {
    auto page = QueryPage<Row>::make(0, 1, {{"a", 1}, {"b", 2}});
    EXPECT_EQ(json::to_text(page), R"({"total":2,"rows":[{"id":"a","n":1}],"page_size":1,"page_number":0})");
    // The same page has two key orders: text follows the declaration, the sorted form the
    // alphabet.
    EXPECT_EQ(json::to_sorted_text(page), R"({"page_number":0,"page_size":1,"rows":[{"id":"a","n":1}],"total":2})");
    EXPECT_EQ(json::to_text(QueryPage<Row>{}), R"({"total":0,"rows":[],"page_size":0,"page_number":0})");
}

}  // namespace
}  // namespace velmora
