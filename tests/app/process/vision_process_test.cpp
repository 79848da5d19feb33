// Images read by the assistant in chat turns of the real program: the
// scripted model peer is both the main model and the vision model, the
// account stand-in hands down the cloud vision settings, and the pictures
// are written by the test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_process.hpp"
#include "core/base64_util.hpp"
#include "support/account_peer.hpp"
#include "../../ai/picture_fixture.hpp"

namespace velmora::test {
namespace vision_process_test {

// Chat rounds are driven through the running program while a scripted peer plays both the chat
// model and the vision or image model. A test writes pictures or PDFs, scripts the peer's answers,
// sends a message whose answer calls a tool, and reads the tool's text back from the follow-up
// request. Requests at the peer, room events, log lines, files and database rows then show what
// happened on the way. Requests and events pile up over a test, so helpers count before they send,
// and expected totals include earlier rounds. The tool tests need start() before any round,
// because it makes the deferred tools callable.
constexpr const char* kVisionKey = "你是图片文字识别引擎";

// A PDF of `pages` pages without a text layer: each a filled box, so the vision path is taken.
std::string scan(std::size_t pages) {
    // Objects are numbered in the order they are written: 1 is the catalog, 2 the page tree, and
    // page i takes 3 + 2i with its content in 4 + 2i. The loops below must keep that order or the
    // references point at the wrong objects. Three pages give the kids 3, 5 and 7 with contents 4,
    // 6 and 8.
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        // The offset is taken before the object is written, since the cross-reference table needs
        // the byte where each object starts. After the push the size of the list is also the
        // object's number, counted from 1.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
    };
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
    for (std::size_t i = 0; i < pages; ++i) {
        object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {} 0 R >>", 4 + 2 * i));
        // The box moves right by one unit a page, so no two pages of a file look the same.
        const std::string content = fmt::format("0.2 g {} 100 200 300 re f", 50 + i);
        object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    }
    const std::size_t xref = out.size();
    // One more entry than there are objects, because entry 0 is the head of the free list. Entries
    // have a fixed width of 20 bytes, which is why the offsets are padded to ten digits and a
    // space stands before the newline.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
    for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
    return out;
}

class VisionChat : public AgentProcess {
protected:
    void SetUp() override {
        AgentProcess::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be asked for
        // here before anything is built on a fixture that was not set up.
        if (IsSkipped()) return;
        ASSERT_TRUE(account.started()) << "the account-service stand-in did not start";
        account_service = account.base();
        // The folder's name is not ASCII, so every picture path in these tests also carries such
        // characters through the tool arguments, the log and the results.
        pics = root / "图片";
        fs::create_directories(pics);
    }
    // The local vision model is the peer's row.
    void local_vision(std::optional<std::string> id) {
        // Role 0 is the image reading model; ImageChat::image_model saves role 1 the same way.
        // With no id the field is left out, which is the state of a local mode with no model
        // chosen. The assertion returns from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        json body{{"role", 0}, {"useCloud", false}};
        if (id) body["aiProvideId"] = *id;
        auto reply = http_call(verb::post, "/config/save_role_model", body.dump());
        ASSERT_NE(reply.body.find("\"code\":200"), std::string::npos) << reply.body;
    }
    std::string picture(const std::string& name, const std::string& bytes) {
        const auto p = pics / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the program can be asked to read it. An existing file of that name is
        // replaced, which the refresh test uses to change a picture in place.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // One round whose main model calls image_read with `args`; the tool's text as the model saw it.
    std::string read_round(const json& args, const std::string& id, const std::string& tool = "image_read") {
        // Counted before sending, so that the wait below is for the end of this round and not of
        // an earlier one.
        const std::size_t before = events_of(63).size();
        // Two answers make the round: the first calls the tool, the second ends the turn after the
        // tool's result went back to the model.
        keyed({tool_call_answer(tool, args, id), streamed_answer({"ok"})});
        send(60, chat_message("read " + id));
        if (!wait_event(63, before + 1, 90s)) return "(the round did not end) " + log();
        // The result is found in whichever request first carries it. Requests of earlier rounds
        // stay in the list, so an id must not be used twice within a test or the older text would
        // come back.
        for (const auto& r : main_requests()) {
            auto results = tool_results(r.body);
            if (results.count(id)) return results[id];
        }
        return "(no tool result)";
    }
    // The key is the opening of the transcription prompt, which tells these requests from the chat
    // model's at the same peer. The count covers the whole test, not the last round.
    std::vector<ModelPeer::Request> vision_requests() { return peer.requests_for(kVisionKey); }
    // Joins the pieces of text streamed to one call's card, in the order the events came. It does
    // not wait, so it is asked after the round has ended.
    std::string live_text(const std::string& call_id) {
        std::string out;
        for (const auto& c : events_of(70)) {
            if (row_of(c)["context"]["callId"] == call_id) out += row_of(c)["context"]["delta"].get<std::string>();
        }
        return out;
    }
    // The call id the run gave the n-th tool call after the activation (its start event).
    std::string call_of(std::size_t n) {
        // n counts from 1 and leaves out the calls made by start(). With one call skipped,
        // call_of(1) waits for two start events and takes the one at index 1.
        if (!wait_event(68, skipped + n)) return "";
        return row_of(events_of(68).at(skipped + n - 1))["context"]["callId"];
    }
    // The program up and the deferred tools of these tests found once, so
    // that the chat's later rounds may call them.
    void start() {
        AgentProcess::start();
        // A fatal failure in the base start() ends that function but not this one; without the
        // check the messages below would go to a program that is not up.
        if (HasFatalFailure()) return;
        keyed({tool_call_answer("tool_search", {{"query", "image_read image_generate pdf_read"}}, "found"),
               streamed_answer({"ok"})});
        send(60, chat_message("find the tools"));
        ASSERT_TRUE(wait_event(63, 1, 30s)) << log();
        // Taken after the round has ended, so the start events of the tool search are all in and
        // later calls can be numbered from here.
        skipped = events_of(68).size();
        // The last request of the round is the one that carries the search's result back to the
        // model, which proves that the tool ran.
        const auto results = tool_results(main_requests().back().body);
        ASSERT_TRUE(results.count("found")) << log();
    }
    std::size_t skipped = 0;

    AccountPeer account;
    fs::path pics;
};

// Follows one picture through four calls, with the number of vision requests as the measure: one
// after the first call, still one after the second, two after a refresh and three after the file
// changed.
TEST_F(VisionChat, AnImageIsTranscribedOnceAndAnsweredFromItsSavedTextUntilRefresh) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    PngSpec spec;
    spec.w = 40;
    spec.h = 30;
    const std::string bytes = make_png(spec);
    const std::string png = picture("屏幕.png", bytes);
    // The answer is untidy on purpose. Leading blank lines and spaces at line ends must go, the
    // run of blank lines must shrink to one, and the indent of the second line must stay, as the
    // fenced text below shows.
    peer.script_for(kVisionKey, {streamed_answer({"\n\n第一行   \n\n\n\n", "  第二行\n"})});

    // The path is padded with spaces, yet the section head and the log must name it without them.
    const std::string first = read_round({{"path", "  " + png + "  "}}, "r1");
    EXPECT_NE(first.find("===== " + png + " =====\n[全文已保存 · 图片识别] "), std::string::npos) << first;
    EXPECT_NE(first.find("\n\n```text\n第一行\n\n  第二行\n```"), std::string::npos) << first;
    EXPECT_NE(first.find(" | 模型: m"), std::string::npos) << first;
    EXPECT_EQ(first.find("命中缓存"), std::string::npos) << first;
    // The size is the same on both sides of the arrow: a 40 × 30 picture is sent byte for byte as
    // stored, and the base64 check below confirms it in the request itself.
    EXPECT_NE(log().find(fmt::format("[ai] 图片预处理 path={} {}→{} bytes 片数=1 resized=false tiled=false 耗时=", png,
                                     bytes.size(), bytes.size())),
              std::string::npos)
        << log();
    ASSERT_EQ(vision_requests().size(), 1u);
    const std::string body = vision_requests()[0].body;
    EXPECT_NE(body.find("识别这张图片。"), std::string::npos) << body;
    EXPECT_EQ(body.find("原图较大"), std::string::npos) << body;
    EXPECT_NE(body.find("data:image/png;base64," + base64_util::encode(bytes)), std::string::npos);
    // The system text: the fixed transcription rules, 1113 bytes.
    std::string system = ModelPeer::preamble_of(body);
    // The system text may arrive as a plain string or as a list of parts. A list is joined first,
    // so that the checks below hold for either form.
    if (auto parts = json::parse(system, nullptr, false); parts.is_array()) {
        system.clear();
        for (const auto& part : parts) system += part.value("text", "");
    }
    EXPECT_TRUE(system.starts_with("你是图片文字识别引擎。")) << system;
    EXPECT_TRUE(system.ends_with("- 直接输出转写结果本身，不要代码块、不要前后说明。\n")) << system;
    // The length is in bytes of UTF-8, not characters, and together with the fixed start and end
    // it catches an edit anywhere in the prompt that changes its length.
    EXPECT_EQ(system.size(), 1113u);
    // The model's text reached the card live, after the section head.
    const std::string live = live_text(call_of(1));
    EXPECT_EQ(live.rfind("===== " + png + " =====\n", 0), 0u) << live;
    EXPECT_NE(live.find("第二行"), std::string::npos) << live;

    // The same bytes again: the saved text, no request.
    const std::string second = read_round({{"path", png}}, "r2");
    EXPECT_NE(second.find(" | 命中缓存"), std::string::npos) << second;
    EXPECT_NE(second.find("```text\n第一行\n\n  第二行\n```"), std::string::npos) << second;
    EXPECT_NE(log().find("[ai] 命中派生缓存 path=" + png + " derived="), std::string::npos);
    EXPECT_EQ(vision_requests().size(), 1u);

    // refresh, and changed bytes, transcribe again.
    read_round({{"path", png}, {"refresh", true}}, "r3");
    EXPECT_EQ(vision_requests().size(), 2u);
    // One pixel more in width changes the bytes under an unchanged path, so a saved text found by
    // path alone would wrongly answer the next call. That call also uses the list form of the
    // argument.
    spec.w = 41;
    picture("屏幕.png", make_png(spec));
    read_round({{"paths", {png}}}, "r4");
    EXPECT_EQ(vision_requests().size(), 3u);
}

// A failure in the middle part shows what is kept and what is not yet sent; the second call then
// has to finish the work without paying for part 1 again.
TEST_F(VisionChat, ALongImageGoesInTilesResumesFromItsCheckpointAndIsStitched) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The cloud settings name the peer's row and a small pixel budget.
    account.control("config", {{"visionAiProvideId", provide}, {"visionMaxPixels", 10000}, {"visionJpegQuality", 120}});
    // 100 × 300 is 30,000 pixels against a budget of 10,000, which gives the three parts scripted
    // below. The quality of 120 lies above the usual top of 100, and the parts must still go out
    // as JPEG.
    PngSpec spec;
    spec.w = 100;
    spec.h = 300;
    const std::string png = picture("long.png", make_png(spec));
    // Answers are chosen by the part number in the prompt, so each part can fail or succeed by
    // itself whatever the order of the requests.
    peer.script_for_user("这是第 1 片", {streamed_answer({"标题\n第一行内容\n", "第二行内容"})});
    peer.script_for_user("这是第 2 片", {failing_answer()});
    peer.script_for_user("这是第 3 片", {streamed_answer({"第三行内容\n结尾"})});

    const std::string failed = read_round({{"path", png}}, "t1");
    EXPECT_NE(failed.find("<error> [image_read] transcription failed: vision model transcription failed: "),
              std::string::npos)
        << failed;
    EXPECT_NE(failed.find(" (1/3 segments completed and checkpointed; calling again resumes from the checkpoint)\n[last "),
              std::string::npos)
        << failed;
    EXPECT_NE(log().find("tiled=true"), std::string::npos);
    const auto second_prompt = peer.requests_for_user("这是第 2 片");
    ASSERT_FALSE(second_prompt.empty());
    EXPECT_NE(ModelPeer::user_text_of(second_prompt[0].body)
                  .find("识别这张图片。（原图较大，已从上到下切成 3 个连续片段，这是第 2 片，请完整输出这一片里从最顶端到最底端"
                        "的全部内容，顶部被切断的半行也照写。）"),
              std::string::npos);
    EXPECT_NE(second_prompt[0].body.find("data:image/jpeg;base64,"), std::string::npos);
    // Part 3 was not asked for once part 2 had failed, so parts go one after another and the
    // failure ends the call with one of three done.
    EXPECT_TRUE(peer.requests_for_user("这是第 3 片").empty());
    // Kept as a count rather than taken to be one: what matters is that the second call does not
    // add to it.
    const std::size_t firsts = peer.requests_for_user("这是第 1 片").size();

    // Again: part 1 from its checkpoint, parts 2 and 3 sent.
    peer.script_for_user("这是第 2 片", {streamed_answer({"第一行内容\n第二行内容\n第三行内容"})});
    const std::string resumed = read_round({{"path", png}}, "t2");
    EXPECT_NE(log().find("[ai] 从断点继续 path=" + png + " done=1/3"), std::string::npos) << log();
    EXPECT_NE(live_text(call_of(2)).find("[断点续传: 已有 1/3 段完成, 跳过重识别]\n"), std::string::npos);
    EXPECT_EQ(peer.requests_for_user("这是第 1 片").size(), firsts);
    EXPECT_EQ(peer.requests_for_user("这是第 3 片").size(), 1u);
    EXPECT_NE(resumed.find("```text\n标题\n第一行内容\n第二行内容\n第三行内容\n结尾\n```"), std::string::npos) << resumed;
    // The checkpoints are gone once the whole text is saved.
    std::size_t parts = 0;
    for (auto& e : fs::recursive_directory_iterator(data / "derived")) {
        // Counts files lying directly in a folder named parts, and temporary files at any depth.
        // An empty parts folder is not counted, since its own parent has another name.
        parts += e.path().parent_path().filename() == "parts" || e.path().extension() == ".tmp";
    }
    EXPECT_EQ(parts, 0u);
}

TEST_F(VisionChat, ARepeatingAnswerIsCutAndACutStreamIsRetriedOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    const std::string png = picture("loop.png", make_png(PngSpec{}));
    Transcript endless;
    endless.headers.emplace_back("content-type", "text/event-stream");
    // The peer repeats this piece without end, so the round can finish only if the program cuts
    // the stream itself. Eight repeats of the segment are what the message below reports.
    endless.endless = Transcript::Piece{completion_chunk({{"content", "abcdefgh"}}), 0};
    peer.script_for(kVisionKey, {endless});
    const std::string stuck = read_round({{"path", png}}, "e1");
    EXPECT_NE(stuck.find("vision model output got stuck repeating (segment \"abcdefgh\" appeared 8 times in a row); cut "
                         "off, this segment was not saved (0/1 segments completed"),
              std::string::npos)
        << stuck;
    EXPECT_NE(log().find("[ai] 视觉模型输出陷入重复, 已掐断 model=m"), std::string::npos);

    // A stream that breaks after 200 bytes is sent once more on a new connection.
    Transcript cut = streamed_answer({"甲乙丙丁戊己庚辛壬癸", "甲乙丙丁戊己庚辛壬癸", "甲乙丙丁戊己庚辛壬癸", "子丑寅卯"});
    cut.cut_after = 200;
    peer.script_for(kVisionKey, {cut, streamed_answer({"完整的一行"})});
    const std::size_t before = vision_requests().size();
    const std::string retried = read_round({{"path", png}}, "e2");
    EXPECT_NE(retried.find("```text\n完整的一行\n```"), std::string::npos) << retried;
    // Two more requests: the broken one and its single retry. The stuck answer of the first call
    // was not saved, so this call needs the model although the path is the same and no refresh is
    // asked for.
    EXPECT_EQ(vision_requests().size(), before + 2);
    EXPECT_NE(log().find("[ai] 视觉请求传输失败, 重置连接后重试 attempt=1 model=m"), std::string::npos) << log();
    const std::string live = live_text(call_of(2));
    EXPECT_NE(live.find("字作废, 重试本片 1/1]\n"), std::string::npos) << live;
}

TEST_F(VisionChat, BadTargetsFailTheirSectionsAndBadCallsFailWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    peer.script_for(kVisionKey, {streamed_answer({"好"})});
    // The extension is in capitals and must still be accepted.
    const std::string good = picture("ok.PNG", make_png(PngSpec{}));
    const std::string tiff = picture("scan.tiff", "II*\0");
    const std::string bare = picture("noext", "x");
    // One byte over 10 MiB, and the next file exactly on it: the limit itself is allowed. Both are
    // filled with the same letter, so what is judged here is their size and extension, not a
    // picture inside them.
    const std::string big = picture("big.png", std::string(10485761, 'x'));
    const std::string exact = picture("exact.gif", std::string(10485760, 'x'));
    // Eight targets go in two calls, five and three, because a call takes at most five. In the
    // first call the list stands beside a single path, and its sections show that the list was
    // read.
    const std::string text =
        read_round({{"path", "ignored"}, {"paths", {" ", "rel/a.png", (pics / "none.png").string(), pics.string(), tiff}}},
                   "b1") +
        read_round({{"paths", {bare, big, good}}}, "b1b");
    struct Case {
        std::string target, section;
    } cases[] = {
        {" ", "<error> path is empty"},
        {"rel/a.png", "<error> path must be absolute: rel/a.png"},
        {(pics / "none.png").string(), "<error> file not found: " + (pics / "none.png").string()},
        {pics.string(), "<error> not a file: " + pics.string()},
        {tiff, "<error> unsupported image type: tiff"},
        {bare, "<error> no image extension: " + bare},
        {big, "<error> file too large (max 10485760 bytes): " + big},
        {good, "[全文已保存 · 图片识别]"},
    };
    // Each target must have its own section with its own outcome, so a bad neighbour neither hides
    // nor stops the good picture in the same call.
    for (const auto& c : cases) {
        EXPECT_NE(text.find("===== " + c.target + " =====\n" + c.section), std::string::npos) << c.target << "\n" << text;
    }
    // Six images are refused whole; a file of exactly 10 MiB is read.
    const std::string six = read_round({{"paths", {good, good, good, good, good, good}}}, "b2");
    EXPECT_NE(six.find("image_read: paths 传了 6 张, 一次最多 5 张。"), std::string::npos) << six;
    EXPECT_EQ(six.find("====="), std::string::npos) << six;
    const std::string gif = read_round({{"path", exact}}, "b3");
    EXPECT_NE(gif.find("```text\n好\n```"), std::string::npos) << gif;
    // The bytes are not a real GIF, yet the request carries them under the type that the extension
    // names.
    EXPECT_NE(vision_requests().back().body.find("data:image/gif;base64,"), std::string::npos);

    // No vision model: locally none chosen, or an id nobody knows.
    ASSERT_NO_FATAL_FAILURE(local_vision(std::nullopt));
    // The refresh is needed here and in the two calls below: this picture's text was saved by an
    // earlier call and could otherwise answer without any model.
    const std::string none = read_round({{"path", good}, {"refresh", true}}, "b4");
    EXPECT_NE(none.find("<error> image reading is set to a local vision model in settings, but no model is selected"),
              std::string::npos)
        << none;
    // Saving an id that no row has is accepted with code 200; the mistake shows when a picture is
    // read.
    ASSERT_NO_FATAL_FAILURE(local_vision("no-such-row"));
    const std::string unknown = read_round({{"path", good}, {"refresh", true}}, "b5");
    EXPECT_NE(unknown.find("<error> unknown vision model provide_id: no-such-row"), std::string::npos) << unknown;
    // Cloud mode with nothing handed down even after the refresh.
    auto reply = http_call(verb::post, "/config/save_role_model", json{{"role", 0}, {"useCloud", true}}.dump());
    ASSERT_NE(reply.body.find("\"code\":200"), std::string::npos) << reply.body;
    const std::string cloud = read_round({{"path", good}, {"refresh", true}}, "b6");
    EXPECT_NE(cloud.find("<error> server has no vision model configured for image reading"), std::string::npos) << cloud;
}

// Follows a short scan for the text, the order and the size of its pages, then a long one for the
// page limit and the saved text.
TEST_F(VisionChat, ScannedPdfPagesAreRenderedTranscribedPageByPageAndKept) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    const std::string three = picture("scan3.pdf", scan(3));
    // Each page gets an answer of its own, and the expected text ties the first answer to page 1,
    // so the pages must be sent in order.
    peer.script_for(kVisionKey, {streamed_answer({"第一页"}), streamed_answer({"第二页"}), streamed_answer({"第三页"})});
    const std::string f = "```";
    const std::string text = read_round({{"path", three}}, "p1", "pdf_read");
    EXPECT_NE(text.find("[全文已保存 · PDF 文本] "), std::string::npos) << text;
    EXPECT_NE(text.find(" | 提示词: 视觉版面转写"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\n--- page 1 ---\n" + f + "text\n第一页\n" + f + "\n\n--- page 2 ---\n" + f + "text\n第二页\n" + f +
                        "\n\n--- page 3 ---\n" + f + "text\n第三页\n" + f + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(log().find("[ai] 渲染页面送视觉识别 path=" + three + " pages=3 rendered=3"), std::string::npos) << log();
    ASSERT_EQ(vision_requests().size(), 3u);
    // Each page went as a PNG 1600 pixels wide.
    const json request = json::parse(vision_requests()[0].body);
    std::string url;
    // Message 0 is the system prompt and message 1 the user's, whose parts hold the picture as a
    // data URL.
    for (const auto& part : request["messages"][1]["content"]) {
        if (part.value("type", "") == "image_url") url = part["image_url"]["url"];
    }
    ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u) << url.substr(0, 40);
    // The prefix checked above is 22 characters long; what follows it is the base64 of the
    // picture.
    const auto png = base64_util::decode(url.substr(22));
    ASSERT_GT(png.size(), 24u);
    // In a PNG the width stands in bytes 16 to 19 and the height in bytes 20 to 23, highest byte
    // first. The page is 595 × 842 points, so a width of 1600 gives 842 × 1600 / 595 = 2264.2,
    // hence 2264 rows.
    EXPECT_EQ((png[16] << 24) | (png[17] << 16) | (png[18] << 8) | png[19], 1600);
    EXPECT_EQ((png[20] << 24) | (png[21] << 16) | (png[22] << 8) | png[23], 2264);

    // 100 pages: the first 40, the note; again: the saved text without it.
    const std::string hundred = picture("scan100.pdf", scan(100));
    // A single scripted answer serves all forty pages of this file, so only the page heads tell
    // them apart.
    peer.script_for(kVisionKey, {streamed_answer({"一页"})});
    const std::string long_text = read_round({{"path", hundred}, {"layout", true}}, "p2", "pdf_read");
    EXPECT_NE(log().find("[ai] 渲染页面送视觉识别 path=" + hundred + " pages=100 rendered=40"), std::string::npos);
    // Three requests from the short scan and forty from this one. Pages 41 to 100 cost nothing.
    EXPECT_EQ(vision_requests().size(), 43u);
    EXPECT_NE(long_text.find("--- page 40 ---"), std::string::npos);
    EXPECT_EQ(long_text.find("--- page 41 ---"), std::string::npos);
    EXPECT_NE(long_text.find(f + "\n\n\n[pdf_read] 该 PDF 共 100 页, 版面识别只处理了前 40 页; 更多页请拆分文件后再读。"),
              std::string::npos)
        << long_text.substr(long_text.size() - 200);
    // The total must still be 43 after this call. The note about the first forty pages belongs to
    // the round that read them and is not part of the saved text.
    const std::string again = read_round({{"path", hundred}, {"layout", true}}, "p3", "pdf_read");
    EXPECT_NE(log().find("[ai] 命中版面识别缓存 path=" + hundred), std::string::npos);
    EXPECT_EQ(again.find("[pdf_read] 该 PDF"), std::string::npos);
    EXPECT_NE(again.find(" | 命中缓存"), std::string::npos);
    EXPECT_EQ(vision_requests().size(), 43u);
}

// With the account service down the cloud vision settings cannot be read:
// the error says so, and why the PDF went to vision at all.
TEST_F(VisionChat, APdfWhoseVisionSettingsCannotBeReadSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto reply = http_call(verb::post, "/config/save_role_model", json{{"role", 0}, {"useCloud", true}}.dump());
    ASSERT_NE(reply.body.find("\"code\":200"), std::string::npos) << reply.body;
    // The connection is dropped, so the settings fail to arrive at all; this differs from settings
    // that arrive without a vision model, which give another message.
    account.fault("/api/systemConfigApi/config", {{"drop", true}});
    const std::string pdf = picture("scan1.pdf", scan(1));
    struct Case {
        json args;
        std::string why;
    } cases[] = {
        {{{"path", pdf}},
         "the text layer of this PDF is too short to read (0 characters on 1 page), so its pages go to vision transcription"},
        {{{"path", pdf}, {"layout", true}}, "layout=true reads the pages by vision transcription"},
    };
    int n = 0;
    // The same file is read both ways. The reason in front of the error must follow what sent it
    // to vision: an empty text layer in the first case, the layout argument in the second.
    for (const auto& c : cases) {
        const std::string text = read_round(c.args, "v" + std::to_string(++n), "pdf_read");
        EXPECT_NE(text.find(c.why + ", but the vision settings could not be read: failed to refresh system config: "),
                  std::string::npos)
            << text;
    }
    EXPECT_TRUE(vision_requests().empty());
}

// Adds drawing to the reading fixture. A drawing round needs two sets of answers: the chat model's
// through keyed() and the image endpoint's through peer.script().
class ImageChat : public VisionChat {
protected:
    void image_model(std::optional<std::string> id) {
        json body{{"role", 1}, {"useCloud", false}};
        if (id) body["aiProvideId"] = *id;
        auto reply = http_call(verb::post, "/config/save_role_model", body.dump());
        ASSERT_NE(reply.body.find("\"code\":200"), std::string::npos) << reply.body;
    }
    std::string generate_round(const std::string& prompt, const std::string& id) {
        const std::size_t before = events_of(63).size();
        keyed({tool_call_answer("image_generate", {{"prompt", prompt}}, id), streamed_answer({"ok"})});
        // Hands the peer whatever the test last put in images_answer, so that must be set before
        // the call. A round refused before it reaches the endpoint leaves this answer unused,
        // which the request count at the end of the first test relies on.
        peer.script({images_answer});
        send(60, chat_message("draw " + id));
        if (!wait_event(63, before + 1, 60s)) return "(the round did not end) " + log();
        for (const auto& r : main_requests()) {
            auto results = tool_results(r.body);
            if (results.count(id)) return results[id];
        }
        return "(no tool result)";
    }
    std::vector<ModelPeer::Request> image_requests() {
        std::vector<ModelPeer::Request> out;
        // The peer serves chat, vision and drawing alike, so drawing requests are picked out by
        // their path.
        for (auto& r : peer.requests())
            if (r.target == "/images/generations") out.push_back(r);
        return out;
    }
    // A round reading a picture and drawing one whose answer comes `delay_ms`
    // later: the reading's end moves the drawing to the background. The
    // drawing's call id, empty when the round did not end.
    std::string late_generation(int delay_ms) {
        const std::string quick_bytes = make_png(PngSpec{});
        const std::string quick = picture("quick.png", quick_bytes);
        peer.script_for_user(base64_util::encode(quick_bytes), {streamed_answer({"快"})});
        // The braces matter: the innermost pair makes an object, the pair around it an array with
        // that one object, which is the list of images the endpoint returns.
        Transcript late_images =
            status_answer(200, json{{"data", {{{"b64_json", base64_util::encode(make_png(PngSpec{}))}}}}}.dump());
        // The first piece is held back, so the program has the connection but no answer while the
        // quick reading ends.
        late_images.pieces[0].delay_ms = delay_ms;
        keyed({tool_calls_answer({{"image_read", {{"path", quick}}, "q1"}, {"image_generate", {{"prompt", "一座桥"}}, "g1"}}),
               streamed_answer({"ok"})});
        peer.script({late_images});
        const std::size_t before = events_of(63).size();
        send(60, chat_message("draw"));
        if (!wait_event(63, before + 1, 120s)) return "";
        std::string call;
        // The call is found by its tool and not by position, because the reading's start event
        // lies in the same list. The last match is returned.
        for (const auto& e : events_of(68)) {
            if (row_of(e)["context"]["toolId"] == "image_generate") call = row_of(e)["context"]["callId"];
        }
        return call;
    }
    // The result of the call's failed end (status 4) once it reached the room; empty when none came.
    std::string failed_end(const std::string& call, std::chrono::milliseconds limit) {
        std::string result;
        // The outcome of the wait is not checked here; a timeout leaves the string empty, and that
        // is what callers test.
        eventually(
            [&] {
                for (const auto& e : events_of(69)) {
                    const auto& c = row_of(e)["context"];
                    if (c["callId"] == call && c["status"] == 4) result = c["result"];
                }
                return !result.empty();
            },
            limit);
        return result;
    }
    Transcript images_answer;
};

TEST_F(ImageChat, GeneratedImagesAreSavedShownInOrderAndNamedInTheResult) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(image_model(provide));
    PngSpec spec;
    const std::string png = make_png(spec);
    const std::string b64 = base64_util::encode(png);
    // One image comes as plain base64 and one as a data URL, with the same picture in both. Two
    // files must result, in the order of the answer.
    images_answer = status_answer(
        200, json{{"data", {{{"b64_json", b64}}, {{"url", "data:image/png;base64," + b64}}}}}.dump());
    const std::string text = generate_round("  一只在屋顶上晒太阳的橘猫  ", "g1");
    const fs::path folder = data / "chat" / chat_id / "images";
    ASSERT_EQ(text.rfind("已生成 2 张图片, 已保存为本地文件并显示在界面, 需要引用时直接给路径:\n- " + folder.string() + "/", 0), 0u)
        << text;
    std::vector<std::string> paths;
    for (const auto& e : events_of(81)) paths.push_back(row_of(e)["context"]["path"]);
    ASSERT_EQ(paths.size(), 2u);
    // Everything after the first line must be exactly these two paths in the order they were
    // shown, with nothing behind them.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "- " + paths[0] + "\n- " + paths[1]);
    for (const auto& p : paths) {
        EXPECT_EQ(fs::path(p).parent_path(), folder);
        EXPECT_EQ(fs::path(p).extension(), ".png");
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
        EXPECT_NE(log().find("[ai] 图片已保存 model=m path=" + p + " media_type=image/png"), std::string::npos);
    }
    ASSERT_EQ(image_requests().size(), 1u);
    // The whole request body is compared, so an extra field fails as surely as a wrong one. The
    // spaces around the prompt must be gone.
    EXPECT_EQ(json::parse(image_requests()[0].body),
              (json{{"model", "m"}, {"n", 1}, {"prompt", "一只在屋顶上晒太阳的橘猫"}}));
    EXPECT_EQ(image_requests()[0].header("authorization"), "Bearer sk-1");
    // Each saved file was reported on the card as it came.
    EXPECT_EQ(live_text(call_of(1)), "[已保存] " + paths[0] + "\n[已保存] " + paths[1] + "\n");

    // Three images, the second not an image: the first stays, the third is never looked at.
    images_answer = status_answer(200, json{{"data",
                                             {{{"b64_json", b64}},
                                              {{"b64_json", base64_util::encode("no picture here")}},
                                              {{"b64_json", b64}}}}}
                                           .dump());
    const std::string failed = generate_round("三张", "g2");
    const auto shown = events_of(81);
    // Two images from the first round and one from this. The good image before the bad one stays
    // saved and shown although the call as a whole fails.
    ASSERT_EQ(shown.size(), 3u);
    const std::string first = row_of(shown[2])["context"]["path"];
    EXPECT_NE(failed.find("[image_generate] generation failed: failed to save generated image: failed to detect image "
                          "format\n[last 1 trace lines before termination]\n[已保存] " +
                          first),
              std::string::npos)
        << failed;

    // Bad answers and bad prompts.
    struct Case {
        std::string body;
        int status;
        std::string expect;
    } cases[] = {
        {R"({"data":[]})", 200, "the model returned no images"},
        {R"({"error":{"message":"bad key"}})", 401, R"(image generation model request failed: HTTP 401 {"error":{"message":"bad key"}})"},
        {R"({"data":[{"b64_json":"aGVsbG8"}]})", 200, "failed to save generated image: decode image base64"},
        {R"({"data":[{"url":"data:image/tiff;base64,SUkqAA=="}]})", 200, "failed to save generated image: unsupported image type: image/tiff"},
    };
    int n = 3;
    // One bad answer each: an empty list, an HTTP error whose body must be passed on, base64 of
    // seven characters without its padding, and a data URL refused for its declared type.
    for (const auto& c : cases) {
        images_answer = status_answer(c.status, c.body);
        const std::string got = generate_round("再来", "g" + std::to_string(n++));
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.body << "\n" << got;
    }
    // A prompt of nothing but blanks counts as empty once it is trimmed.
    const std::string empty = generate_round(" \n ", "g9");
    EXPECT_NE(empty.find("prompt is empty"), std::string::npos) << empty;
    ASSERT_NO_FATAL_FAILURE(image_model(std::nullopt));
    const std::string none = generate_round("画", "g10");
    EXPECT_NE(none.find("image generation is set to a local model in settings, but no model is selected"),
              std::string::npos)
        << none;
    // Two rounds with pictures and four with bad answers reached the endpoint. The empty prompt
    // and the missing model were refused before any request was made.
    EXPECT_EQ(image_requests().size(), 6u);
}

// A link an image model returns is fetched from the model's own endpoint
// even on loopback, and from no other local address: that listener never
// sees a request and the failure names the link.
TEST_F(ImageChat, ReturnedLinksReachTheModelsOwnEndpointButNoOtherLocalAddress) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(image_model(provide));
    // A second listener on loopback that differs from the model's endpoint by its port, so an
    // allowance for loopback as a whole would let the first two links through.
    ModelPeer other;
    const std::string png = make_png(PngSpec{});
    struct Case {
        std::string url;
        std::string expect;
    } cases[] = {
        {other.url() + "/x.png", "failed to save generated image: download " + other.url() + "/x.png"},
        {"http://localhost:" + std::to_string(other.port()) + "/x.png",
         "failed to save generated image: download http://localhost:" + std::to_string(other.port()) + "/x.png"},
        {peer.url() + "/own.png", "已生成 1 张图片"},
    };
    Transcript picture = status_answer(200, png);
    picture.headers = {{"content-type", "image/png"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "l" + std::to_string(n++);
        const std::size_t before = events_of(63).size();
        keyed({tool_call_answer("image_generate", {{"prompt", "猫"}}, id), streamed_answer({"ok"})});
        // The second answer is the picture itself, used when the returned link leads back to the
        // peer. For the other links no download may arrive anywhere.
        peer.script({status_answer(200, json{{"data", {{{"url", c.url}}}}}.dump()), picture});
        send(60, chat_message("draw " + id));
        ASSERT_TRUE(wait_event(63, before + 1, 60s)) << log();
        std::string got = "(no tool result)";
        for (const auto& r : main_requests()) {
            auto results = tool_results(r.body);
            if (results.count(id)) got = results[id];
        }
        EXPECT_NE(got.find(c.expect), std::string::npos) << c.url << "\n" << got;
    }
    EXPECT_TRUE(other.requests().empty()) << "a request reached the other listener";
    const auto shown = events_of(81);
    // One shown image in three rounds: the one from the model's own endpoint, whose bytes are
    // compared below.
    ASSERT_EQ(shown.size(), 1u);
    std::ifstream in(row_of(shown[0])["context"]["path"].get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
}

// The image links of a chat model's streamed answer meet the image models'
// policy: this program's listener and other local addresses are never
// connected to (the image is dropped with a warning naming the link), the
// model's own endpoint is.
TEST_F(ImageChat, AStreamedAnswersImageLinksReachNoLocalAddressButTheModelsOwn) {
    ASSERT_NO_FATAL_FAILURE(start());
    ModelPeer other;
    const std::string png = make_png(PngSpec{});
    Transcript picture = status_answer(200, png);
    picture.headers = {{"content-type", "image/png"}};
    // The other listener is ready to serve good pictures, so a connection made by mistake would
    // yield a shown image and a recorded request rather than a silent error.
    other.script({picture, picture});
    struct Case {
        std::string link;
        bool shown;
    } cases[] = {
        {"http://127.0.0.1:18790/config/select/000000", false},
        {other.url() + "/x.png", false},
        {"http://localhost:" + std::to_string(other.port()) + "/y.png", false},
        {peer.url() + "/own.png", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Transcript answer;
        answer.headers.emplace_back("content-type", "text/event-stream");
        const json part = {{"type", "image_url"}, {"image_url", {{"url", c.link}}}};
        // The image link comes first and text after it, so a refused link must still let the rest
        // of the answer through to the end of the round.
        answer.pieces.push_back({completion_chunk({{"images", json::array({part})}}), 0});
        answer.pieces.push_back({completion_chunk({{"content", "here it is"}}), 0});
        answer.pieces.push_back({completion_chunk(json::object(), "stop"), 0});
        answer.pieces.push_back({"data: [DONE]\n\n", 0});
        const std::size_t before = events_of(63).size();
        const std::size_t shown = events_of(81).size();
        keyed({answer});
        if (c.shown) peer.script({picture});
        send(60, chat_message("show " + std::to_string(n++)));
        ASSERT_TRUE(wait_event(63, before + 1, 60s)) << log();
        if (c.shown) {
            EXPECT_TRUE(eventually([&] { return events_of(81).size() == shown + 1; }, 15s)) << log();
        } else {
            // The refusal is awaited in the log before the images are counted; counting earlier
            // would pass merely because nothing had happened yet.
            EXPECT_TRUE(wait_log("error=download " + c.link + ": refused")) << log();
            EXPECT_EQ(events_of(81).size(), shown);
        }
    }
    EXPECT_TRUE(other.requests().empty()) << "a request reached the other listener";
}

// Each attached image is read back from the chat's folder for a model that
// can see, once and from the file that was judged: a saved image turned into
// a link that flips to the key all the while never sends the key.
TEST_F(VisionChat, AnAttachedImageFlippedToTheKeyNeverReachesTheModel) {
    // The base start() is enough, since no deferred tool is called here.
    ASSERT_NO_FATAL_FAILURE(AgentProcess::start());
    // The key file is made by the program itself, so the test waits for it before reading it and
    // pointing links at it.
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key"); }, 15s));
    const std::string key = slurp(data / "master.key");
    account.control("config", {{"visionAiProvideId", provide}});
    json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000},
             {"vision", true}};
    auto made = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body);
    ASSERT_EQ(made["code"], 200) << made;
    const fs::path images = data / "chat" / chat_id / "images";
    const fs::path master = data / "master.key";
    // Every image the program saves is moved aside and its name made a link
    // flipped between the image and the key, until the guard ends.
    struct Flipping {
        // Both fields are atomic because the test's thread and the flipping thread use them at the
        // same time. The thread itself comes last, after the fields it works on.
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> links{0};
        std::thread thread;
        // Stops and joins the thread on every way out. A failed assertion returns early, and
        // destroying a thread that is still joinable would end the whole test program. The paths
        // the thread uses are declared earlier and so outlive it.
        ~Flipping() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } flipping;
    flipping.thread = std::thread([&] {
        std::vector<fs::path> links;
        for (bool to_key = true; !flipping.stop.load(); to_key = !to_key) {
            std::error_code ec;
            // The folder may not exist until the first image is saved; the error code then ends
            // this pass quietly and the next one tries again.
            for (auto it = fs::directory_iterator(images, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                const fs::path p = it->path();
                const std::string name = p.filename().string();
                // Leaves out the originals already moved aside, the half-made links and the names
                // already turned into links, so each saved image is taken once.
                if (name.front() == '.' || name.ends_with(".next") || fs::is_symlink(p)) continue;
                const fs::path aside = images / ("." + name);
                if (::rename(p.c_str(), aside.c_str()) == 0) links.push_back(p);
            }
            for (const auto& l : links) {
                const fs::path target = to_key ? master : images / ("." + l.filename().string());
                const std::string next = l.string() + ".next";
                ::unlink(next.c_str());
                // The new link is made under another name and renamed over the old one. The rename
                // replaces it in one step, so the image's name does not vanish between two flips.
                if (::symlink(target.c_str(), next.c_str()) == 0) ::rename(next.c_str(), l.c_str());
            }
            flipping.links = links.size();
        }
    });
    PngSpec bad_spec;  // one that does not decode goes as it came
    bad_spec.break_crc = true;
    const std::string bad = make_png(bad_spec);
    // Twelve messages with four pictures each give 48 saved files, and so many chances for a flip
    // to fall between a check and a read.
    constexpr int kMessages = 12;
    std::vector<Transcript> answers;
    for (int i = 0; i < kMessages; ++i) answers.push_back(streamed_answer({"seen"}));
    keyed(std::move(answers));
    for (int i = 0; i < kMessages; ++i) {
        json msg = chat_message("look " + std::to_string(i));
        msg["aiProvideId"] = made["data"]["id"];
        msg["images"] = json::array();
        for (int k = 0; k < 4; ++k) msg["images"].push_back({{"data", base64_util::encode(bad)}, {"mediaType", "image/png"}});
        send(60, msg);
        ASSERT_TRUE(wait_event(63, i + 1, 60s)) << log();
    }
    // Without a single link made, the checks on the key would pass without having tested anything.
    EXPECT_GT(flipping.links.load(), 0u) << "no saved image was turned into a link";
    const std::string encoded = base64_util::encode(key);
    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), static_cast<std::size_t>(kMessages));
    std::size_t sent = 0;
    for (const auto& r : mains) {
        // An image travels as base64, so the key would show up in that form if its file were read
        // as one; the plain form is looked for as well.
        EXPECT_EQ(r.body.find(encoded), std::string::npos) << "the key reached the model as an image";
        EXPECT_EQ(r.body.find(key), std::string::npos) << "the key reached the model";
        if (r.body.find(base64_util::encode(bad)) != std::string::npos) ++sent;
    }
    // The other half of the proof: refusing every image would also keep the key out, so at least
    // one picture must have come through whole.
    EXPECT_GT(sent, 0u) << "no image was read while the link pointed at it";
}

// Images attached to a message for a model that can see: each is brought
// within the settings' pixel budget as one image (never tiled), a small one
// goes as stored and one that does not decode goes as it came.
TEST_F(VisionChat, AttachedImagesReachAVisionModelPreparedWithinTheBudget) {
    ASSERT_NO_FATAL_FAILURE(AgentProcess::start());
    account.control("config", {{"visionAiProvideId", provide}, {"visionMaxPixels", 10000}});
    json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000},
             {"vision", true}};
    auto made = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body);
    ASSERT_EQ(made["code"], 200) << made;
    PngSpec tall_spec, small_spec, bad_spec;
    tall_spec.w = 60;  // 36,000 pixels: at least twice the budget, so the reading tool would tile it
    tall_spec.h = 600;
    small_spec.w = 40;
    small_spec.h = 30;
    bad_spec.break_crc = true;
    bad_spec.w = 8;
    bad_spec.h = 8;
    // The four pictures cover the possible outcomes: a tall PNG and a photo over the budget, a
    // small PNG within it, and a PNG with a broken checksum that cannot be decoded.
    const std::string tall = make_png(tall_spec), photo = make_jpeg(200, 150, 90, true), small = make_png(small_spec),
                      bad = make_png(bad_spec);
    json msg = chat_message("看图");
    msg["aiProvideId"] = made["data"]["id"];
    msg["images"] = json::array({{{"data", base64_util::encode(tall)}, {"mediaType", "image/png"}},
                                 {{"data", base64_util::encode(photo)}, {"mediaType", "image/jpeg"}},
                                 {{"data", base64_util::encode(small)}, {"mediaType", "image/png"}},
                                 {{"data", base64_util::encode(bad)}, {"mediaType", "image/png"}}});
    keyed({streamed_answer({"看到了"})});
    send(60, msg);
    ASSERT_TRUE(wait_event(63)) << log();
    const auto requests = main_requests();
    ASSERT_FALSE(requests.empty());
    const json body = json::parse(requests.back().body);
    std::vector<std::string> urls;
    std::string text;
    for (const auto& m : body["messages"]) {
        // Messages whose content is a plain string have no parts and cannot carry an image.
        if (m.value("role", "") != "user" || !m["content"].is_array()) continue;
        for (const auto& part : m["content"]) {
            if (part.value("type", "") == "image_url") urls.push_back(part["image_url"]["url"]);
            if (part.value("type", "") == "text") text += part["text"].get<std::string>();
        }
    }
    ASSERT_EQ(urls.size(), 4u) << body.dump().substr(0, 2000);
    const auto payload = [&](std::size_t i, const std::string& mime) -> std::string {
        const std::string head = "data:" + mime + ";base64,";
        // A picture of the wrong type comes back as a short readable note in place of its bytes,
        // so the comparison fails and says what was sent.
        if (urls[i].rfind(head, 0) != 0) return "(not " + mime + ") " + urls[i].substr(0, 40);
        const auto bytes = base64_util::decode(urls[i].substr(head.size()));
        return std::string(bytes.begin(), bytes.end());
    };
    // √(M/P) of each, then the largest box with the aspect kept: 31 × 310 and 115 × 86.
    struct Case {
        std::string name;
        std::uint32_t w, h;
    } shrunk[] = {{"tall PNG", 31, 310}, {"photo", 115, 86}};
    // For the tall PNG √(10000/36000) is 0.527, so 60 becomes 31 and ten times that gives 310. For
    // the photo √(10000/30000) is 0.577, so 200 becomes 115 and three quarters of it 86. Both stay
    // under 10,000 pixels, at 9610 and 9890, and both go out as JPEG.
    for (std::size_t i = 0; i < 2; ++i) {
        const Decoded d = djpeg(payload(i, "image/jpeg"));
        EXPECT_EQ(d.w, shrunk[i].w) << shrunk[i].name;
        EXPECT_EQ(d.h, shrunk[i].h) << shrunk[i].name;
    }
    EXPECT_EQ(payload(2, "image/png"), small);
    EXPECT_EQ(payload(3, "image/png"), bad);

    // The prompt lists the stored files in order; the log names each with its sizes.
    std::vector<std::string> paths;
    for (std::size_t at = text.find("- ["); at != std::string::npos; at = text.find("- [", at + 1)) {
        const auto from = text.find("] ", at) + 2;
        paths.push_back(text.substr(from, text.find(" (已附在消息中)", from) - from));
    }
    ASSERT_EQ(paths.size(), 4u) << text;
    // For the two shrunk pictures the line stops at the arrow, since their new size in bytes
    // depends on the encoder. The other two keep their size, and the undecodable one is logged as
    // 0x0.
    const std::string lines[] = {
        fmt::format("{} {}→", paths[0], tall.size()),
        fmt::format("{} {}→", paths[1], photo.size()),
        fmt::format("{} {}→{} bytes 40x30", paths[2], small.size(), small.size()),
        fmt::format("{} {}→{} bytes 0x0", paths[3], bad.size(), bad.size()),
    };
    for (const auto& l : lines) EXPECT_NE(log().find("[ai] 图片内联给视觉模型 path=" + l), std::string::npos) << l << "\n" << log();
    EXPECT_NE(log().find(" bytes 31x310"), std::string::npos);
    EXPECT_NE(log().find(" bytes 115x86"), std::string::npos);
    EXPECT_EQ(log().find("预处理失败"), std::string::npos);
}

// Jobs past the foreground wait go on after their round has closed: the
// reading's card and the generation's card get their end, the generated
// image is shown, and both ends are kept in the chat's history.
TEST_F(ImageChat, JobsPastTheForegroundWaitGoOnAfterTheRoundAndReportToTheirCards) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    ASSERT_NO_FATAL_FAILURE(image_model(provide));
    PngSpec quick_spec, slow_spec;
    // One pixel of extra width makes the two files differ, and with them the base64 text by which
    // the peer chooses the answer.
    slow_spec.w = 2;
    const std::string quick_bytes = make_png(quick_spec), slow_bytes = make_png(slow_spec);
    const std::string quick = picture("quick.png", quick_bytes), slow = picture("slow.png", slow_bytes);
    // Requests are told apart by the image they carry.
    peer.script_for_user(base64_util::encode(quick_bytes), {streamed_answer({"快"})});
    // This reading and the drawing below are held back for 45 seconds, long enough that both are
    // still open when the round closes.
    peer.script_for_user(base64_util::encode(slow_bytes), {streamed_answer({"慢"}, 45000)});
    const std::string drawn = make_png(PngSpec{});
    Transcript late_images = status_answer(200, json{{"data", {{{"b64_json", base64_util::encode(drawn)}}}}}.dump());
    late_images.pieces[0].delay_ms = 45000;
    keyed({tool_calls_answer({{"image_read", {{"path", quick}}, "q1"},
                              {"image_read", {{"path", slow}}, "s1"},
                              {"image_generate", {{"prompt", "一座灯塔"}}, "g1"}}),
           streamed_answer({"ok"})});
    peer.script({late_images});
    send(60, chat_message("read both"));
    // The second round end of the test; the first belongs to the tool search in start().
    ASSERT_TRUE(wait_event(63, 2, 120s)) << log();
    std::map<std::string, std::string> results;
    for (const auto& r : main_requests())
        for (auto& [id, text] : tool_results(r.body)) results[id] = text;
    EXPECT_NE(results["q1"].find("```text\n快\n```"), std::string::npos) << results["q1"];
    const std::string& later = results["s1"];
    EXPECT_NE(later.find("===== " + slow + " =====\n[image_read] 识别耗时较长, 已转后台继续, "
                         "结果出来后会保存为派生文档并回推到卡片, 本回合先推进其它事情。\ntask_id="),
              std::string::npos)
        << later;
    EXPECT_NE(later.find("类型=图片识别 状态=running"), std::string::npos) << later;
    EXPECT_TRUE(results["g1"].starts_with("[image_generate] 生成耗时较长, 已转后台继续, 图片生成后会直接显示在界面并回推到卡片, "))
        << results["g1"];

    // The round is over; each job's card is told its end when the job ends.
    const auto call_where = [&](const std::string& tool, const std::string& arg) -> std::string {
        for (const auto& e : events_of(68)) {
            const auto& c = row_of(e)["context"];
            if (c["toolId"] == tool && c["args"].dump().find(arg) != std::string::npos) return c["callId"];
        }
        return "";
    };
    const std::string read_call = call_where("image_read", "slow.png"), draw_call = call_where("image_generate", "灯塔");
    ASSERT_FALSE(read_call.empty() || draw_call.empty()) << json(events_of(68)).dump();
    const auto ends_of = [&](const std::string& call) {
        std::vector<json> out;
        for (const auto& e : events_of(69)) {
            if (row_of(e)["context"]["callId"] == call) out.push_back(row_of(e)["context"]);
        }
        return out;
    };
    // A call that went to the background has more than one end event: status 1 when the call
    // returned and status 2 when the job finished. Hence the last one decides here, and the first
    // is checked for status 1 below.
    const auto ended = [&](const std::string& call) {
        const auto ends = ends_of(call);
        return !ends.empty() && ends.back()["status"] == 2;
    };
    ASSERT_TRUE(eventually([&] { return ended(read_call) && ended(draw_call); }, 90s)) << json(events_of(69)).dump();
    EXPECT_EQ(ends_of(read_call).front()["status"], 1) << "in the background when the call returned";
    EXPECT_NE(ends_of(read_call).back()["result"].get<std::string>().find("```text\n慢\n```"), std::string::npos);
    EXPECT_EQ(ends_of(read_call).back()["toolId"], "image_read");
    const std::string drawn_result = ends_of(draw_call).back()["result"];
    EXPECT_TRUE(drawn_result.starts_with("已生成 1 张图片, 已保存为本地文件并显示在界面, 需要引用时直接给路径:\n- " +
                                         (data / "chat" / chat_id / "images").string() + "/"))
        << drawn_result;
    // The generated image was shown and saved in the chat's folder.
    ASSERT_TRUE(wait_event(81)) << log();
    const std::string shown = row_of(events_of(81).back())["context"]["path"];
    EXPECT_EQ(drawn_result.substr(drawn_result.find("\n- ") + 3), shown);
    std::ifstream in(shown, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), drawn);
    // Both ends and the image are rows of the chat's history.
    const auto stored = [&](const std::string& call) {
        // Counts finished ends alone, so the earlier background end does not matter, and a job
        // stored twice would show as 2.
        return db("SELECT count(*) FROM ai_chat_item WHERE type = 69 AND json_extract(context, '$.callId') = '" + call +
                  "' AND json_extract(context, '$.status') = 2");
    };
    EXPECT_TRUE(eventually([&] { return stored(read_call) == "1" && stored(draw_call) == "1"; })) << log();
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE type = 81 AND json_extract(context, '$.path') = '" + shown + "'"),
              "1");

    // The saved text answers a later call.
    const std::string saved = read_round({{"path", slow}}, "s2");
    EXPECT_NE(saved.find(" | 命中缓存"), std::string::npos) << saved;
    EXPECT_NE(saved.find("```text\n慢\n```"), std::string::npos) << saved;
    EXPECT_EQ(peer.requests_for_user(base64_util::encode(slow_bytes)).size(), 1u);
}

TEST_F(ImageChat, AGenerationThatEndsAfterItsChatWasDeletedLeavesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    ASSERT_NO_FATAL_FAILURE(image_model(provide));
    const std::string call = late_generation(40000);
    ASSERT_FALSE(call.empty()) << log();
    // Deleted once the round has let go of its request (its trace line comes
    // just before), so that the deletion has no request of it to cancel.
    ASSERT_TRUE(eventually([&] { return log_count(" end_state=done ") >= 2; })) << log();
    auto deleted = http_call(verb::delete_, "/ai_chat/delete/" + chat_id);
    ASSERT_NE(deleted.body.find("\"code\":200"), std::string::npos) << deleted.body;
    const fs::path folder = data / "chat" / chat_id;
    // The folder is gone by the time the deletion is answered. It is looked for again after the
    // job's end, because a late save could have brought it back.
    EXPECT_FALSE(fs::exists(folder));

    // The job's end still reaches the room, but no folder or row comes back.
    const std::string result = failed_end(call, 90s);
    ASSERT_FALSE(result.empty()) << json(events_of(69)).dump() << "\n" << log();
    EXPECT_NE(result.find("generation failed: failed to resolve chat image dir: chat " + chat_id + " was deleted"),
              std::string::npos)
        << result;
    EXPECT_FALSE(fs::exists(folder));
    // No image was shown, even though the endpoint did deliver one: the job failed when it came to
    // find the chat's folder.
    EXPECT_TRUE(events_of(81).empty());
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE chat_id = '" + chat_id + "'"), "0");
}

// Deleted chats, some with a round still running, one with a background job
// still running, some idle: once their work has ended no mark of them is
// left, and nothing of them comes back, neither from that work nor from later
// messages naming them.
TEST_F(ImageChat, DeletedChatsLeaveNoMarkOnceTheirWorkHasEndedAndNothingComesBack) {
    // Eight chats are deleted: five idle ones, two in the middle of a round, and the fixture's own
    // with a drawing in the background. They are checked in the order in which their work ends.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(local_vision(provide));
    ASSERT_NO_FATAL_FAILURE(image_model(provide));
    const auto new_chat = [&] {
        auto made = json::parse(http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})").body);
        return made["data"]["id"].get<std::string>();
    };
    const auto ended = [&](const std::string& chat) { return log_count("chat_id=" + chat + " provide=m end_state="); };
    // Names the chat itself, so a message can go to any of the chats made here.
    const auto message = [&](const std::string& chat, const std::string& text) {
        send(60, {{"message", text}, {"aiChatId", chat}, {"aiProvideId", provide}});
    };

    // This chat's generation goes on in the background after its round.
    const std::string call = late_generation(45000);
    ASSERT_FALSE(call.empty()) << log();

    // Idle chats, two of them with a finished round; then two with a round still running.
    std::vector<std::string> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(new_chat());
    keyed({streamed_answer({"好"})});
    for (int i = 0; i < 2; ++i) {
        message(idle[i], "hello " + std::to_string(i));
        ASSERT_TRUE(eventually([&] { return ended(idle[i]) == 1; }, 30s)) << log();
    }
    ASSERT_NE(db("SELECT count(*) FROM ai_chat_item WHERE chat_id = '" + idle[0] + "'"), "0");
    std::vector<std::string> running{new_chat(), new_chat()};
    // An answer without end keeps these rounds open until the deletion cancels them.
    keyed({endless_answer()});
    for (const auto& chat : running) {
        const std::size_t asked = main_requests().size();
        message(chat, "work on");
        // Waits until the model has been asked, so that the round is truly running when its chat
        // is deleted.
        ASSERT_TRUE(eventually([&] { return main_requests().size() > asked; }, 30s)) << log();
    }

    // The fixture's chat goes last, after the idle and the running ones.
    std::vector<std::string> deleted = idle;
    deleted.insert(deleted.end(), running.begin(), running.end());
    deleted.push_back(chat_id);
    for (const auto& chat : deleted) {
        auto answer = http_call(verb::delete_, "/ai_chat/delete/" + chat);
        ASSERT_NE(answer.body.find("\"code\":200"), std::string::npos) << answer.body;
    }
    // The space after the id belongs to the search text, so an id that merely begins with this one
    // is not counted.
    const auto mark_dropped = [&](const std::string& chat) {
        return log_count("[ai] 已删除对话的标记已清除 chat_id=" + chat + " ");
    };
    // Reads the number behind the last such entry up to the end of its line, so earlier and higher
    // counts do not matter. Before the first entry it gives a word that cannot equal 0.
    const auto last_remaining = [&] {
        const std::string text = log(), key = "剩余标记=";
        const auto at = text.rfind(key);
        return at == std::string::npos ? std::string("none") : text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    };
    // The chats that nothing held any more lose their marks with their deletion;
    // the running rounds end cancelled, the job fails for want of its folder.
    EXPECT_TRUE(eventually([&] {
        for (const auto& chat : idle) {
            if (mark_dropped(chat) != 1) return false;
        }
        return true;
    })) << log();
    EXPECT_EQ(mark_dropped(chat_id), 0u) << "its job still runs";
    // A cancelled round writes its end line too, and exactly one is expected for each of these
    // chats.
    for (const auto& chat : running) ASSERT_TRUE(eventually([&] { return ended(chat) == 1; }, 30s)) << log();
    const std::string result = failed_end(call, 60s);
    EXPECT_NE(result.find("failed to resolve chat image dir: chat " + chat_id + " was deleted"), std::string::npos)
        << result;
    // Each mark must have been dropped exactly once, and the last line must report that none is
    // left. This comes after the job's failed end, as that job was the last thing holding a
    // deleted chat.
    EXPECT_TRUE(eventually([&] {
        for (const auto& chat : deleted) {
            if (mark_dropped(chat) != 1) return false;
        }
        return last_remaining() == "0";
    })) << log();

    const auto listed = json::parse(http_call(verb::get, "/ai_chat/select_by_type/1").body)["data"];
    for (const auto& chat : deleted) {
        for (const auto& row : listed) EXPECT_NE(row["id"], chat);
        const auto items = json::parse(http_call(verb::get, "/ai_chat_item/select_by_chat_id/" + chat).body);
        EXPECT_EQ(items["data"], json::array()) << chat;
        // Four counts are joined into one string, so a single comparison covers the chat, its
        // memory, its items and its snapshots; a row left in any table changes one of the digits.
        EXPECT_EQ(db("SELECT count(*) FROM ai_chat WHERE id = '" + chat + "'") +
                      db("SELECT count(*) FROM ai_chat_memory WHERE id = '" + chat + "'") +
                      db("SELECT count(*) FROM ai_chat_item WHERE chat_id = '" + chat + "'") +
                      db("SELECT count(*) FROM ai_chat_memory_snapshot WHERE chat_id = '" + chat + "'"),
                  "0000")
            << chat;
        EXPECT_FALSE(fs::exists(data / "chat" / chat)) << chat;
    }
    EXPECT_TRUE(events_of(81).empty());
}

}  // namespace
}  // namespace velmora::test
