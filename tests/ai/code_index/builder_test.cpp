// The index builder over a real settings row and provider table, the
// embeddings peer and the account stand-in: what a build embeds, writes and
// reports, what it reuses, and how it fails.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <mutex>

#include "base/runtime.hpp"
#include "index_fixture.hpp"
#include "support/chat_stream.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace builder_test {

using nlohmann::json;
namespace ci = code_index;

Transcript answer(std::string body, int status = 200) { return status_answer(status, std::move(body)); }

// One JSON object per line, so a single comparison covers the fields, the order and the number of
// the stages. The expected texts have "stage" ahead of "files", so the dump has to keep the order
// in which the keys were put in, not an alphabetical one.
std::string stage_text(const std::vector<ci::IndexStage>& stages) {
    std::string out;
    for (const auto& s : stages) out += ci::stage_json(s).dump() + "\n";
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Builder : public IndexDbTest {
protected:
    struct Build {
        std::uint64_t embedded = 0;
        std::vector<ci::IndexStage> stages;
        std::string error;
    };
    // Runs ensure_index to its end and folds the outcome into one value. A thrown error becomes
    // text in `error`, `embedded` then stays 0, and the stages reported before the failure are
    // kept. Callers therefore check `error` before they trust the counts.
    Build build(const fs::path& root, bool force = false) {
        Build b;
        std::mutex mu;
        try {
            b.embedded = run_async(builder->ensure_index(root, [&](const ci::IndexStage& s) {
                // The callback may run on another thread than the test's, so the vector is guarded
                // while it grows.
                std::lock_guard lock(mu);
                b.stages.push_back(s);
            }, force));
        } catch (const std::exception& e) {
            b.error = detailed(e);
        }
        return b;
    }
    // Texts the peer was asked to embed since the last reset.
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (auto& r : peer.requests())
            for (auto& t : r["body"]["input"]) out.push_back(t);
        // Sorted, so the expectations do not depend on the order in which the batches reached the
        // peer.
        std::sort(out.begin(), out.end());
        // Clears the recorded requests and also any behaviour set earlier, such as a failing text
        // or another dimension. Several tests call asked() for this alone, so a peer setting meant
        // for the next build has to come after it.
        peer.control({});
        return out;
    }

};

// beta starts at line 13, past alpha's ten lines and the summary's.
const std::string kLib = "fn alpha() {\n    one();\n}\n" + std::string(9, '\n') + "fn beta() {\n    two();\n}\n";

// The steps build on one another: each build starts from the index, the cache and the peer state
// the one before it left, so moving a step changes the numbers of those after it.
TEST_F(Builder, first_build_then_unchanged_then_one_edited_function) {
    Tree t;
    t.write("src/lib.rs", kLib);
    t.write("notes.txt", "same\nsame\n");  // summary and window: one text
    auto first = build(t.root);
    ASSERT_EQ(first.error, "");
    auto texts = asked();
    // The result counts the texts sent to the peer, not the chunks written: here 4 against 5.
    EXPECT_EQ(first.embedded, texts.size());
    EXPECT_EQ(texts.size(), 4u);  // lib.rs summary, alpha, beta; notes.txt once
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "notes.txt\nsame\nsame"), 1);
    // Five chunks are three of lib.rs and two of notes.txt. The two of notes.txt have the same
    // text, which is sent once, so 4 are pending although nothing is reused.
    EXPECT_EQ(stage_text(first.stages),
              "{\"stage\":\"scan\",\"files\":2}\n{\"stage\":\"chunk\",\"total\":5,\"reuse\":0,\"pending\":4}\n"
              "{\"stage\":\"embed\",\"done\":4,\"total\":4}\n{\"stage\":\"save\",\"chunks\":5}\n");
    auto idx = CodeIndexBuilder::index_dir(t.root);
    for (auto f : {"manifest.json", "meta.json", "chunks.jsonl", "vectors.bin", "cache_meta.json", "cache_hash.bin", "cache_vec.bin"})
        EXPECT_TRUE(fs::exists(idx / f)) << f;
    auto meta = json::parse(slurp(idx / "meta.json"));
    EXPECT_EQ(meta["version"], 1);
    EXPECT_EQ(meta["summary_lines"], 10);
    EXPECT_EQ(meta["provide_id"], "emb");
    EXPECT_EQ(meta["chunk_count"], 5);
    // Vectors are stored with one byte per dimension and no header: 5 rows of 8 make 40 bytes.
    EXPECT_EQ(fs::file_size(idx / "vectors.bin"), 5u * 8);
    // Both rows of the shared text carry the same vector.
    auto rows = ci::semantic::load_rows(idx);
    // The result is one flat array in which row i starts at i * 8.
    auto vecs = ci::semantic::load_vectors(idx, rows.size(), 8);
    // The comparison below needs the two notes.txt rows to be rows 0 and 1, so a change of row
    // order must stop the test here.
    ASSERT_EQ(rows[0].path, "notes.txt");
    EXPECT_TRUE(std::equal(vecs.begin(), vecs.begin() + 8, vecs.begin() + 8));

    // Unchanged, without force: nothing embedded, reported or touched.
    struct stat before {};
    ::stat((idx / "meta.json").c_str(), &before);
    auto again = build(t.root);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.embedded, 0u);
    EXPECT_TRUE(again.stages.empty());
    EXPECT_TRUE(asked().empty());
    struct stat after {};
    ::stat((idx / "meta.json").c_str(), &after);
    // Writing the file in place would change its time, and replacing it by a rename would change
    // its inode, so the two checks together catch either kind of save.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // One edited function: only its chunk is new (the summary holds lines 1-10).
    t.write("src/lib.rs", kLib.substr(0, kLib.find("fn beta")) + "fn beta() {\n    three();\n}\n");
    ::utimensat(AT_FDCWD, t.path("src/lib.rs").c_str(), nullptr, 0);
    auto edited = build(t.root);
    ASSERT_EQ(edited.error, "");
    texts = asked();
    EXPECT_EQ(edited.embedded, 1u);
    ASSERT_EQ(texts.size(), 1u);
    // The embedded text is the path, then the kind and name of the symbol, then the code. Moving a
    // file or renaming a function therefore changes the text too.
    EXPECT_EQ(texts[0].rfind("src/lib.rs\nfunction beta\nfn beta() {\n    three();", 0), 0u) << texts[0];
    EXPECT_EQ(ci::stage_json(edited.stages[1]).dump(), "{\"stage\":\"chunk\",\"total\":5,\"reuse\":4,\"pending\":1}");

    // Cache files lost, index kept: the old vectors come back from the index.
    fs::remove(idx / "cache_hash.bin");
    fs::remove(idx / "cache_vec.bin");
    t.write("extra.txt", "new words here\n");
    auto backfilled = build(t.root);
    ASSERT_EQ(backfilled.error, "");
    // The summary and the window of extra.txt are again one text, so its two new chunks cost one
    // request text.
    EXPECT_EQ(asked(), (std::vector<std::string>{"extra.txt\nnew words here"}));
    // A hash takes 16 bytes. The index gives back four distinct texts: notes.txt, the summary,
    // alpha and the edited beta. With extra.txt that makes 5, or 80 bytes; the first version of
    // beta was in neither place any more.
    EXPECT_EQ(fs::file_size(idx / "cache_hash.bin"), 5u * 16);  // four from the index, one new

    // Force, and a new dimension: the cache is reset and everything embedded again.
    auto forced = build(t.root, true);
    // Seven chunks now, but five distinct texts. Force drops the reuse of stored vectors, not the
    // merging of equal texts within one build.
    EXPECT_EQ(forced.embedded, 5u);
    EXPECT_EQ(ci::stage_json(forced.stages[1])["reuse"], 0);
    asked();
    settings([](auto& r) { r.embedding_local_dim = 16; });
    // The setting and the peer have to change together, or the build would stop on a dimension
    // mismatch.
    peer.control({{"dim", 16}});
    // No force here: the changed dimension alone makes the index stale and the cached vectors
    // unusable.
    auto wider = build(t.root);
    EXPECT_EQ(wider.embedded, 5u);
    // Seven rows of 16 bytes, 112 in all, so no row of the old width is left.
    EXPECT_EQ(fs::file_size(idx / "vectors.bin"), 7u * 16);
    asked();

    // Only a new time: stale, every vector reused, the manifest takes the time.
    ASSERT_EQ(sh("touch -d '2001-01-01 00:00:00 UTC' " + t.path("notes.txt").native()), 0);
    auto touched = build(t.root);
    EXPECT_EQ(touched.embedded, 0u);
    // With nothing pending the embed stage is not reported at all, so a listener cannot count on
    // seeing it.
    EXPECT_EQ(stage_text(touched.stages),
              "{\"stage\":\"scan\",\"files\":3}\n{\"stage\":\"chunk\",\"total\":7,\"reuse\":7,\"pending\":0}\n"
              "{\"stage\":\"save\",\"chunks\":7}\n");
    EXPECT_TRUE(asked().empty());
    // Midnight UTC on 1 January 2001 is 978307200 seconds after the epoch, kept here in
    // milliseconds.
    EXPECT_EQ(json::parse(slurp(idx / "manifest.json"))["files"]["notes.txt"]["mtime_ms"], 978307200000);
}

TEST_F(Builder, a_failed_batch_leaves_the_index_and_the_next_build_sends_only_its_texts) {
    Tree t;
    // A one-line file gives a single text for its summary and its window, so six files make six
    // texts and, later, three batches of two.
    for (int i = 1; i <= 6; ++i) t.write("f" + std::to_string(i) + ".md", "word" + std::to_string(i) + "\n");
    ASSERT_EQ(build(t.root).error, "");
    asked();
    auto idx = CodeIndexBuilder::index_dir(t.root);
    auto meta = slurp(idx / "meta.json");
    auto chunks = slurp(idx / "chunks.jsonl");

    // The batch size comes with the account service's settings.
    account.script({answer(R"({"code":200,"message":"OK","data":{"embeddingBatchSize":2}})")});
    run_async(config->refresh_system_config());
    // The batch numbers below rest on this size, so the test stops if the refreshed setting did
    // not arrive.
    ASSERT_EQ(run_async(builder->resolve_target()).batch_size, 2u);
    // All six texts change, which leaves nothing to reuse. The batches follow the file order: f1
    // and f2, f3 and f4, f5 and f6, with the failing text in the second.
    for (int i = 1; i <= 6; ++i) t.write("f" + std::to_string(i) + ".md", "edit" + std::to_string(i) + (i == 3 ? " FAILME" : "") + "\n");
    peer.control({{"fail_containing", "FAILME"}, {"body", "busy"}});
    auto failed = build(t.root);
    // The message carries the batch number and the batch count, then the peer's status and body.
    EXPECT_EQ(failed.error, "embedding failed: embed batch 2/3: embeddings returned 500: busy");
    EXPECT_EQ(slurp(idx / "meta.json"), meta);
    EXPECT_EQ(slurp(idx / "chunks.jsonl"), chunks);
    // Needed for its reset: the next build sends the same f3 text, which the peer would refuse
    // again.
    asked();
    auto next = build(t.root);
    ASSERT_EQ(next.error, "");
    EXPECT_EQ(next.embedded, 2u);
    // Batches 1 and 3 were kept in the cache although the build failed, so the retry sends just
    // the two texts of batch 2. f4 is among them because a batch succeeds or fails as a whole.
    EXPECT_EQ(asked(), (std::vector<std::string>{"f3.md\nedit3 FAILME", "f4.md\nedit4"}));

    // Vectors of another length: refused at the checkpoint, the index as it was.
    meta = slurp(idx / "meta.json");
    t.write("f1.md", "changed again\n");
    peer.control({{"dim", 7}});
    auto short_vectors = build(t.root);
    // One edited file makes one text, hence batch 1/1. The length is compared before the vectors
    // are accepted, so the saved index stays as it was.
    EXPECT_EQ(short_vectors.error,
              "embedding failed: checkpoint batch 1/1: vector dimension mismatch: configured 8 actual 7");
    EXPECT_EQ(slurp(idx / "meta.json"), meta);
}

TEST_F(Builder, one_build_per_root_at_a_time) {
    Tree t;
    t.write("a.md", "a\n");
    // The delay keeps the first build busy long enough for the second to start on the same root.
    peer.control({{"delay_ms", 300}});
    auto spawn = [&] {
        return boost::asio::co_spawn(runtime::io(), builder->ensure_index(t.root, nullptr, false), boost::asio::use_future);
    };
    // The futures block this thread in get(), so the coroutines need the runtime running
    // elsewhere.
    runtime::start();
    auto one = spawn();
    auto two = spawn();
    std::vector<std::uint64_t> got = {one.get(), two.get()};
    std::sort(got.begin(), got.end());
    // One build embeds the single text; the other waits, finds a fresh index and embeds nothing.
    // Which of them comes first is not fixed, hence the sort.
    EXPECT_EQ(got, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(peer.requests().size(), 1u);

    // Letter case is folded and backslashes become slashes, but a trailing slash stays part of the
    // key. The index folder follows the same rule for case and trailing slash, so callers have to
    // pass a root in one form or get two indexes.
    EXPECT_EQ(CodeIndexBuilder::lock_key("/p/Proj"), CodeIndexBuilder::lock_key("/p/proj"));
    EXPECT_EQ(CodeIndexBuilder::lock_key("\\P\\proj"), "/p/proj");
    EXPECT_NE(CodeIndexBuilder::lock_key("/p/proj/"), CodeIndexBuilder::lock_key("/p/proj"));
    EXPECT_EQ(CodeIndexBuilder::index_dir("/p/Proj"), CodeIndexBuilder::index_dir("/p/proj"));
    EXPECT_NE(CodeIndexBuilder::index_dir("/p/proj/"), CodeIndexBuilder::index_dir("/p/proj"));
}

TEST_F(Builder, embedding_targets_from_the_settings) {
    // Gives the error as text, or "no error" when a target is found, so an unexpected success
    // shows up as a plain mismatch.
    auto target_error = [&] {
        try {
            run_async(builder->resolve_target());
        } catch (const std::exception& e) {
            return detailed(e);
        }
        return std::string("no error");
    };
    auto t = run_async(builder->resolve_target());
    EXPECT_EQ(t.provide.id, "emb");
    EXPECT_EQ(t.dim, 8u);
    EXPECT_EQ(t.batch_size, 64u);
    // Zero, negative and missing sizes fall back to 64, and larger ones are cut to 256: 1000
    // becomes 256, while 7 is taken as it is.
    for (auto [setting, want] : std::vector<std::pair<std::optional<std::int32_t>, std::uint32_t>>{
             {0, 64}, {-1, 64}, {std::nullopt, 64}, {1000, 256}, {256, 256}, {7, 7}})
        EXPECT_EQ(CodeIndexBuilder::batch_size_of(setting), want);

    // An id made of blanks counts as no model selected.
    settings([](auto& r) { r.embedding_local_ai_provide_id = "  "; });
    EXPECT_EQ(target_error(), "code index is set to a local embedding model in settings, but no model is selected");
    settings([](auto& r) {
        r.embedding_local_ai_provide_id = "emb";
        r.embedding_local_dim = 0;
    });
    EXPECT_EQ(target_error(), "code index is set to a local embedding model in settings, but no vector dimension is set");

    // The cloud: nothing configured, and the account service refuses the settings.
    settings([](auto& r) { r.embedding_use_cloud = true; });
    account.script({answer("oops", 500)});
    EXPECT_EQ(target_error().rfind("failed to refresh system config: ", 0), 0u) << target_error();
    // Settings without a model; a failing model list is only logged.
    LogCapture log;
    // The answers are used in order: first the settings, then the model list. The failed list does
    // not replace the error about the missing model.
    account.script({answer(R"({"code":200,"message":"OK","data":{}})"), answer("down", 502)});
    EXPECT_EQ(target_error(), "server has no embedding model configured for code index");
    bool logged = false;
    for (const auto& l : log.lines()) logged |= l.rfind("[ai] 刷新云端模型列表失败: ", 0) == 0;
    EXPECT_TRUE(logged);
    // The account service names the model and its list has it.
    account.script({answer(R"({"code":200,"message":"OK","data":{"embeddingAiProvideId":"c-emb","embeddingDim":8,"embeddingBatchSize":1000}})"),
                    answer(R"({"code":200,"message":"OK","data":[{"id":"c-emb","url":"","model":"e","provider":20,"params":{"id":"cloud-embed"}}]})")});
    auto cloud = run_async(builder->resolve_target());
    EXPECT_EQ(cloud.provide.id, "c-emb");
    // The size of 1000 from the account service passes through the same cap as above.
    EXPECT_EQ(cloud.batch_size, 256u);
    EXPECT_EQ(account.requests().back().target, "/api/aiProvideApi/selectAll");
}

TEST_F(Builder, bad_input_and_scoped_search) {
    Tree empty;
    empty.write("image.png", "x");
    // The folder does hold a file, but images are not indexed, so it counts as empty.
    EXPECT_EQ(build(empty.root).error, "no indexable files: " + empty.root.native());
    {
        ScopedEnv unset("VELMORA_DATA_DIR", std::nullopt);
        // Same root, other error: the data folder is checked before the lack of files is reported.
        // The block ends before the builds below, which need the variable.
        EXPECT_EQ(build(empty.root).error, "VELMORA_DATA_DIR not set");
    }
    Tree t;
    t.write("src/a.rs", "fn a() {}\n");
    t.write("docs/b.md", "words\n");
    ASSERT_EQ(build(t.root).error, "");
    auto idx = CodeIndexBuilder::index_dir(t.root);
    auto rows = ci::semantic::load_rows(idx);
    auto vecs = ci::semantic::load_vectors(idx, rows.size(), 8);
    // Searching with a stored vector makes the best hit known beforehand: row 0 has to come first.
    std::vector<float> query(vecs.begin(), vecs.begin() + 8);  // row 0's own vector
    auto all = ci::search_index_scoped(idx, 8, query, 10, std::nullopt);
    EXPECT_EQ(all.hits.size(), rows.size());
    EXPECT_EQ(all.hits[0].first, 0u);
    auto scoped = ci::search_index_scoped(idx, 8, query, 10, std::string("src/"));
    for (auto& [row, score] : scoped.hits) EXPECT_EQ(rows[row].path, "src/a.rs");
    // Without this check an empty result would pass the loop above unnoticed.
    EXPECT_FALSE(scoped.hits.empty());
    EXPECT_TRUE(ci::search_index_scoped(idx, 8, query, 10, std::string("nowhere/")).hits.empty());
    EXPECT_EQ(ci::index_summary(idx)->first, rows.size());

    // A fresh-looking index with no chunks is never fresh.
    auto manifest = *ci::semantic::load_manifest(idx);
    EXPECT_TRUE(ci::is_manifest_fresh(idx, "emb", 8, manifest));
    auto meta = *ci::semantic::load_meta(idx);
    // Writes the same rows and vectors back but puts a chunk count of 0 in the meta data. The
    // manifest still matches, so the count alone turns the freshness check.
    ci::semantic::save_index(idx, ci::semantic::build_meta(t.root, "emb", 8, 0, meta.built_at), manifest, rows, vecs);
    EXPECT_FALSE(ci::is_manifest_fresh(idx, "emb", 8, manifest));
    EXPECT_FALSE(ci::is_manifest_fresh(idx, "other", 8, manifest));

    // A broken row fails the search over the file's name.
    std::ofstream(idx / "chunks.jsonl", std::ios::app) << "{\"hash\":1}\n";
    try {
        // The appended line is valid JSON but lacks the fields of a row, so loading the rows
        // throws before there are any hits.
        ci::search_index_scoped(idx, 8, query, 10, std::nullopt);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().at(0), "failed to read index");
        EXPECT_EQ(e.chain().at(1), "parse chunk row in " + (idx / "chunks.jsonl").native());
    }

    // write_index refuses vectors that do not fit the plan, and writes nothing.
    auto plan = ci::plan_index(t.root, idx, {}, false, "emb", 8, true, [](const ci::IndexStage&) {});
    ASSERT_TRUE(plan);
    const auto before = slurp(idx / "chunks.jsonl");
    // One vector per pending text, each of the configured 8 values, is the shape write_index
    // accepts. The three variants below each break one part of it; they need at least one pending
    // text to take from.
    std::vector<std::vector<float>> vectors(plan->pending_texts.size(), std::vector<float>(8, 1.0f));
    auto more = vectors;
    more.push_back(std::vector<float>(8, 1.0f));
    auto fewer = vectors;
    fewer.pop_back();
    auto narrow = vectors;
    narrow[0].pop_back();
    const std::vector<std::pair<std::vector<std::vector<float>>, std::string>> cases = {
        {more, "vector count exceeds pending chunk count"},
        {fewer, "missing vector"},
        {narrow, "vector dimension mismatch: configured 8 actual 7"},
    };
    for (const auto& [v, want] : cases) {
        try {
            ci::write_index(t.root, idx, "emb", 8, *plan, v, [](const ci::IndexStage&) {});
            ADD_FAILURE() << want;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), want);
        }
        // Compared after each refused call, so a write begun before the check would show up.
        EXPECT_EQ(slurp(idx / "chunks.jsonl"), before);
    }
}

}  // namespace
}  // namespace velmora::test
