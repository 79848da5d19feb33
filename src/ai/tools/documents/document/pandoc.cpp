/*
 * Runs pandoc as a helper process to turn Markdown into PDF or Word, and Word into Markdown. Both
 * writers locate pandoc, settle its input format, put the Markdown in a temp file beside the
 * output, run the program and check that a plain file came out. The reader looks at the media
 * paths in the docx before pandoc extracts them. A failed start, a timeout or a nonzero exit
 * becomes an AiToolError. Fonts, versions and the input format are cached behind one mutex, which
 * is not held across a co_await.
 */
#include "ai/tools/documents/document/pandoc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "ai/tools/documents/document/doc_template.hpp"
#include "ai/tools/install/helper_run.hpp"
#include "ai/tools/install/tool_installer.hpp"
#include "base/system/app_registry.hpp"
#include "base/runtime.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/process_util.hpp"
#include "core/utf8_util.hpp"

#include <zip.h>

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Folds ASCII letters only and ignores the locale; other bytes, such as those of Chinese family
// names, must match exactly.
bool same_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("\"{}\"", names[i]);
    }
    return out + "]";
}

// Argument lists are built outside the coroutines: GCC 12 miscompiles braced
// lists of strings inside them.
std::vector<std::string> args_of(std::initializer_list<std::string_view> items) {
    std::vector<std::string> out;
    for (auto i : items) out.emplace_back(i);
    return out;
}

std::vector<std::string> font_list_args() { return args_of({":", "family"}); }
std::vector<std::string> extension_args() { return args_of({"--list-extensions=gfm"}); }
std::vector<std::string> version_args() { return args_of({"--version"}); }
std::vector<std::string> reference_args() { return args_of({"--print-default-data-file", "reference.docx"}); }

std::vector<std::string> pdf_args(const fs::path& input, const std::string& format, const fs::path& out,
                                  const fs::path& engine, const fs::path& tmpl, const std::vector<std::string>& main,
                                  const std::vector<std::string>& code) {
    std::vector<std::string> args = args_of({"--to=html5", "--standalone", "--output"});
    // The two inserts at the front run in reverse order, so the list starts with the input, then
    // --from, then --to=html5. "--output" stays last in the block because the path pushed next is
    // its value.
    args.insert(args.begin(), "--from=" + format);
    args.insert(args.begin(), input.string());
    args.push_back(out.string());
    args.emplace_back("--pdf-engine");
    args.push_back(engine.string());
    args.emplace_back("--template");
    args.push_back(tmpl.string());
    // Pandoc warns about standalone HTML without a title, and the warning would end up in the
    // report. An output named report.pdf gets the title "report".
    args.push_back("--metadata=pagetitle:" + out.stem().string());
    // Pandoc gathers a repeated -V into a list in the order given, so the template receives the
    // whole fallback chain.
    for (const auto& f : main) {
        args.emplace_back("-V");
        args.push_back("mainfont=" + f);
    }
    for (const auto& f : code) {
        args.emplace_back("-V");
        args.push_back("codefont=" + f);
    }
    return args;
}

std::vector<std::string> docx_args(const fs::path& input, const std::string& format, const fs::path& reference,
                                   const fs::path& out) {
    std::vector<std::string> args;
    args.push_back(input.string());
    args.push_back("--from=" + format);
    args.emplace_back("--to=docx");
    args.emplace_back("--reference-doc");
    args.push_back(reference.string());
    args.emplace_back("--output");
    args.push_back(out.string());
    return args;
}

// There is no --output, so the Markdown comes back on stdout. The media folder "." is relative to
// the child's working folder, so the caller has to set one.
std::vector<std::string> markdown_args(const fs::path& docx) {
    std::vector<std::string> args = args_of({"--from=docx", "--to=gfm", "--wrap=none", "--extract-media=."});
    args.insert(args.begin(), docx.string());
    return args;
}

// The reason of a start failure without the helper's own prefix.
std::string start_reason(const std::string& message) {
    // Cuts after the last ": ", so "run x: No such file" gives "No such file"; a text without one
    // stays whole.
    const auto colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

// Ties the temp file to a scope, so an exception removes it too. The error code overload keeps the
// destructor from throwing, and a file that is already gone is no error.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

// The cached answers of the helper programs, read and written under the mutex. Unset fonts mean
// nobody has asked yet, while an empty list is a stored answer. The format holds one program at a
// time and versions holds an entry per program path; neither notices a program replaced at the
// same path.
struct PandocConverter::Shared {
    std::mutex mutex;
    std::vector<std::pair<fs::path, std::string>> versions;
    std::optional<Fonts> fonts;
    std::optional<std::pair<fs::path, std::string>> format;  // per pandoc program
};

namespace {

// Converters with the default font lister share one state for the whole process, so the programs
// are asked once between them. Another lister may give other fonts, so such a converter gets a
// state of its own.
std::shared_ptr<PandocConverter::Shared> shared_for(const PandocOptions& o) {
    static const auto process_wide = std::make_shared<PandocConverter::Shared>();
    return o.font_lister == PandocOptions{}.font_lister ? process_wide : std::make_shared<PandocConverter::Shared>();
}

}  // namespace

// shared_ is computed from the member options_, as the parameter is already moved from. Members
// are initialised in declaration order, so options_ has to stay declared before shared_.
PandocConverter::PandocConverter(PandocOptions options) : options_(std::move(options)), shared_(shared_for(options_)) {}

// In order of preference: the first one present leads the chain and is the font named in the PDF
// report.
const PandocConverter::Fonts& PandocConverter::main_candidates() {
    static const Fonts fonts = {"PingFang SC",        "Hiragino Sans GB",    "Heiti SC",
                                "Songti SC",          "Arial Unicode MS",    "Noto Sans CJK SC",
                                "Source Han Sans SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",
                                "Droid Sans Fallback"};
    return fonts;
}

const PandocConverter::Fonts& PandocConverter::code_candidates() {
    static const Fonts fonts = {"Menlo", "SF Mono", "Monaco", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono"};
    return fonts;
}

// Keeps the candidates that are installed, in candidate order and spelling. With {"menlo", "Noto
// Sans CJK SC"} available, main is {"Noto Sans CJK SC"} and code is {"Menlo", "Noto Sans CJK SC"}.
std::pair<PandocConverter::Fonts, PandocConverter::Fonts> PandocConverter::font_chains(const Fonts& available) {
    auto present = [&](const std::string& name) {
        for (const auto& a : available) {
            if (same_ascii_ci(a, name)) return true;
        }
        return false;
    };
    Fonts main, code;
    for (const auto& c : main_candidates()) {
        if (present(c)) main.push_back(c);
    }
    for (const auto& c : code_candidates()) {
        if (present(c)) code.push_back(c);
    }
    // The code chain ends with the main fonts, so Chinese characters inside code can fall back to
    // them.
    code.insert(code.end(), main.begin(), main.end());
    return {std::move(main), std::move(code)};
}

// Runs one program and returns its stdout and its trimmed stderr, or throws. The label is a view
// that is read again after the wait, so it must outlive the run; the callers here pass literals.
awaitable<PandocConverter::Output> PandocConverter::exec(std::string_view label, fs::path program,
                                                         std::vector<std::string> args,
                                                         std::optional<fs::path> work_dir,
                                                         std::optional<fs::path> temp_dir) const {
    process_util::ChildOptions child;
    // The folders its input and output pass through, which its sandbox shows for writing.
    std::vector<fs::path> writable;
    // Copied here, before work_dir is moved into the child options below.
    if (work_dir) writable.push_back(*work_dir);
    if (temp_dir) writable.push_back(*temp_dir);
    child.work_dir = std::move(work_dir);
    // Points the child's temp files at a folder it is allowed to write.
    if (temp_dir) child.env.emplace_back("TMPDIR", temp_dir->string());
    process_util::ChildRun ran;
    std::optional<std::string> start_failure;
    try {
        ran = co_await helper_run::run(program, std::move(args),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(options_.limit),
                                       std::move(child), std::move(writable));
    } catch (const Error& e) {
        // Only the reason is kept, since the message below brings its own "failed to start"
        // prefix.
        start_failure = start_reason(e.message());
    }
    if (start_failure) fail(fmt::format("failed to start {}: {}", label, *start_failure));
    // Tested before the exit code, so a run that was cut short is reported as a timeout.
    if (ran.timed_out) fail(fmt::format("{} did not finish within {}s", label, options_.limit.count()));
    // Stderr serves twice: as the reason when the exit code is nonzero, and as warnings when it is
    // 0. The string copies the trimmed view before the temporary under it is gone.
    std::string warnings(utf8_util::trim(utf8_util::to_lossy(ran.err)));
    if (ran.exit_code != 0) fail(fmt::format("{} exit code {}: {}", label, ran.exit_code, warnings));
    co_return Output{std::move(ran.out), std::move(warnings)};
}

// For runs whose result is a file: stdout is dropped, and the warnings are logged and handed back
// for the report.
awaitable<std::string> PandocConverter::run(std::string_view label, fs::path program, std::vector<std::string> args,
                                            std::optional<fs::path> work_dir, std::optional<fs::path> temp_dir) const {
    Output done = co_await exec(label, std::move(program), std::move(args), std::move(work_dir), std::move(temp_dir));
    if (!done.warnings.empty()) spdlog::warn("[ai] {} 有警告: {}", label, done.warnings);
    co_return std::move(done.warnings);
}

// Writes the Markdown to a new file in the folder and returns its path; the caller has to remove
// it after the run. An empty text gives an empty file.
awaitable<fs::path> PandocConverter::write_input(std::string markdown, fs::path folder) const {
    const fs::path path = folder / fmt::format("velmora-pandoc-{}.md", id_factory::uuid());
    // Captures by reference, which holds because path and markdown live in this coroutine's frame
    // while it waits for the write.
    std::function<std::optional<std::string>()> write = [&]() -> std::optional<std::string> {
        // O_EXCL with a fresh UUID means an existing file or link of that name is an error and is
        // not written through. Mode 0600 keeps the text readable by its owner only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return sys_text(errno);
        std::size_t done = 0;
        // write may take only part of the data, so done moves on by what was accepted; a signal
        // before any byte was written just repeats the call.
        while (done < markdown.size()) {
            const ssize_t n = ::write(fd, markdown.data() + done, markdown.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved first, because close and unlink can change errno.
                const int err = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return sys_text(err);
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so this too counts as a failure
        // and the file is removed.
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlink(path.c_str());
            return sys_text(err);
        }
        return std::nullopt;
    };
    std::optional<std::string> failure = co_await runtime::blocking(write);
    if (failure) fail(fmt::format("failed to write temp file {}: {}", path.string(), *failure));
    co_return path;
}

// Confirms the output and builds the answer. A non-empty error text marks failure; the size is
// passed on and not judged.
awaitable<ConvertReport> PandocConverter::report(fs::path out, std::string warnings,
                                                 std::optional<std::string> font) const {
    std::function<std::pair<std::uint64_t, std::string>()> stat = [&] {
        // Made in a folder its sandbox could write: only a plain file there counts, never a link.
        std::error_code ec;
        const auto status = fs::symlink_status(out, ec);
        if (!ec && !fs::is_regular_file(status)) return std::make_pair(std::uint64_t(0), std::string("not a file"));
        // When symlink_status itself failed, for example on a missing file, this call supplies the
        // error text.
        const auto size = fs::file_size(out, ec);
        return std::make_pair(ec ? 0 : static_cast<std::uint64_t>(size), ec ? ec.message() : std::string());
    };
    auto [bytes, error] = co_await runtime::blocking(stat);
    if (!error.empty()) fail(fmt::format("conversion did not produce {}: {}", out.string(), error));
    co_return ConvertReport{std::move(out), bytes, std::move(warnings), std::move(font)};
}

// Asks the font lister once and caches the family names. A failed run is logged and cached as an
// empty list, so the conversion goes on with the engine's default font and the lister is not asked
// again.
awaitable<PandocConverter::Fonts> PandocConverter::available_fonts() const {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->fonts) co_return *shared_->fonts;
    }
    Fonts fonts;
    std::optional<std::string> start_failure;
    process_util::ChildRun ran;
    std::vector<std::string> lister_args = font_list_args();
    try {
        ran = co_await helper_run::run(options_.font_lister, std::move(lister_args),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(options_.font_limit));
    } catch (const Error& e) {
        start_failure = start_reason(e.message());
    }
    if (start_failure) {
        spdlog::warn("[ai] 启动 fc-list 失败: {}", *start_failure);
    } else if (ran.timed_out) {
        spdlog::warn("[ai] fc-list 超时");
    } else if (ran.exit_code != 0) {
        spdlog::warn("[ai] fc-list 退出码 {}: {}", ran.exit_code, utf8_util::trim(utf8_util::to_lossy(ran.err)));
    } else {
        // One line per face: its family names separated by commas.
        const std::string out = utf8_util::to_lossy(ran.out);
        std::size_t pos = 0;
        // "PingFang SC,Heiti SC\nMenlo\n" gives three names. Faces of one family repeat its name,
        // which does no harm because the chains only ask whether a name is present. Without a
        // final newline, end becomes the size and the loop stops.
        while (pos < out.size()) {
            std::size_t end = out.find_first_of(",\n", pos);
            if (end == std::string::npos) end = out.size();
            std::string_view name = utf8_util::trim(std::string_view(out).substr(pos, end - pos));
            if (!name.empty()) fonts.emplace_back(name);
            pos = end + 1;
        }
    }
    spdlog::info("[ai] 本机可用字体 {} 个", fonts.size());
    std::lock_guard lock(shared_->mutex);
    // Two first calls may both run the lister, since the lock is free meanwhile. The first result
    // stored wins and both return it.
    if (!shared_->fonts) shared_->fonts = std::move(fonts);
    co_return *shared_->fonts;
}

// Chooses the --from value by what this pandoc's gfm reader knows, and caches it for the program.
// A call with another program replaces the entry.
awaitable<std::string> PandocConverter::input_format(fs::path pandoc) const {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->format && shared_->format->first == pandoc) co_return shared_->format->second;
    }
    std::string format(kInputFormat);
    process_util::ChildRun ran;
    bool started = true;
    try {
        std::vector<std::string> args = extension_args();
        ran = co_await helper_run::run(pandoc, std::move(args), std::chrono::seconds(30));
    } catch (const Error&) {
        // Not an error here: the default format stays, and the conversion reports a pandoc that
        // cannot start.
        started = false;
    }
    if (started && ran.exit_code == 0) {
        // "+name" or "-name" per line; either sign means this pandoc knows it.
        const bool raw = ran.out.find("raw_attribute") != std::string::npos;
        const bool hard = ran.out.find("hard_line_breaks") != std::string::npos;
        // One missing extension is enough to leave the default for the commonmark_x reader.
        if (!raw || !hard) format = "commonmark_x+hard_line_breaks";
    }
    std::lock_guard lock(shared_->mutex);
    shared_->format = std::make_pair(pandoc, format);
    co_return format;
}

// The engine, the fonts and the format are settled before the temp file is written, so a failure
// there leaves no file behind. The parent folder of out must exist, as it takes the input, the
// child's temp files and the result.
awaitable<ConvertReport> PandocConverter::markdown_to_pdf(std::string markdown, fs::path out) const {
    const fs::path pandoc = co_await options_.locate_pandoc();
    const fs::path tmpl = doc_template::pdf_template_path(options_.data_dir());
    std::error_code ec;
    if (!fs::is_regular_file(options_.pdf_engine, ec)) {
        fail(fmt::format("PDF engine not installed: {} (Debian package weasyprint)", options_.pdf_engine.string()));
    }
    const Fonts fonts = co_await available_fonts();
    auto [main, code] = font_chains(fonts);
    // Not a failure: the argument list then carries no mainfont, and the report names no font.
    if (main.empty()) {
        spdlog::warn("[ai] 本机没有找到候选中日韩字体, PDF 将使用 weasyprint 默认字体 candidates={}",
                     list_text(main_candidates()));
    }
    const std::string format = co_await input_format(pandoc);
    const fs::path input = co_await write_input(std::move(markdown), out.parent_path());
    std::vector<std::string> args = pdf_args(input, format, out, options_.pdf_engine, tmpl, main, code);
    // Declared outside the block, so the warnings outlive it while the input file is already
    // removed when the report is made.
    std::string warnings;
    {
        // The input goes whatever the run gave, also when the call is abandoned.
        const RemoveOnExit remove_input{input};
        // pandoc makes the HTML it prints in its working folder: the private one, not wherever the program runs.
        std::optional<fs::path> own_dir = out.parent_path();
        warnings = co_await run("pandoc", pandoc, std::move(args), std::move(own_dir), out.parent_path());
    }
    std::optional<std::string> font;
    if (!main.empty()) font = main.front();
    co_return co_await report(std::move(out), std::move(warnings), std::move(font));
}

// Returns the first two parts of the version, asked once per program path. exec throws when the
// program fails, so a failure is not cached and the next call asks again.
awaitable<std::string> PandocConverter::pandoc_version(fs::path pandoc) const {
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [p, v] : shared_->versions) {
            if (p == pandoc) co_return v;
        }
    }
    std::vector<std::string> args = version_args();
    std::optional<fs::path> own_dir;
    Output done = co_await exec("pandoc", pandoc, std::move(args), std::move(own_dir));
    // "pandoc 2.17.1.1" on the first line: the first two parts of the number.
    const std::string first = done.out.substr(0, done.out.find('\n'));
    std::string number = first.substr(first.rfind(' ') + 1);
    const auto dot = number.find('.');
    const auto second = dot == std::string::npos ? std::string::npos : number.find('.', dot + 1);
    if (second != std::string::npos) number.resize(second);
    std::lock_guard lock(shared_->mutex);
    // Two calls that both missed the cache each add an entry; the lookup takes the first.
    shared_->versions.emplace_back(pandoc, number);
    co_return number;
}

// Returns the Word reference file for this pandoc version and makes it when absent: pandoc prints
// its default docx on stdout, the styles in it are replaced, and the result is stored in the
// template folder.
awaitable<fs::path> PandocConverter::reference_docx_path(fs::path pandoc) const {
    const std::string version = co_await pandoc_version(pandoc);
    const fs::path file = doc_template::template_dir(options_.data_dir()) / doc_template::reference_docx_name(version);
    std::error_code ec;
    // An existing file is used as it is, without asking pandoc for its default.
    if (fs::exists(file, ec)) co_return file;
    std::optional<std::string> start_failure;
    process_util::ChildRun ran;
    try {
        std::vector<std::string> args = reference_args();
        ran = co_await helper_run::run(pandoc, std::move(args),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(options_.limit));
    } catch (const Error& e) {
        start_failure = start_reason(e.message());
    }
    if (start_failure) fail(fmt::format("failed to start pandoc: {}", *start_failure));
    if (ran.timed_out) fail(fmt::format("pandoc did not finish within {}s", options_.limit.count()));
    if (ran.exit_code != 0) {
        fail(fmt::format("pandoc --print-default-data-file exit code {}: {}", ran.exit_code,
                         utf8_util::trim(utf8_util::to_lossy(ran.err))));
    }
    // Replacing the styles and writing the file are handed to the blocking runner. The references
    // stay valid because this coroutine waits for the call to end.
    std::function<void()> make = [&] {
        doc_template::write_once(file, doc_template::replace_styles(ran.out, doc_template::rendered_styles()));
    };
    co_await runtime::blocking(make);
    spdlog::info("[ai] 已生成 Word 样式模板 {}", file.string());
    co_return file;
}

// Follows the same path as the PDF, with a reference docx in place of the template and no font
// lookup.
awaitable<ConvertReport> PandocConverter::markdown_to_docx(std::string markdown, fs::path out) const {
    const fs::path pandoc = co_await options_.locate_pandoc();
    const fs::path reference = co_await reference_docx_path(pandoc);
    const std::string format = co_await input_format(pandoc);
    const fs::path input = co_await write_input(std::move(markdown), out.parent_path());
    std::string warnings;
    {
        const RemoveOnExit remove_input{input};
        std::vector<std::string> args = docx_args(input, format, reference, out);
        // Left empty, so the child gets no working folder; the output folder is still passed as
        // its temp folder and is writable.
        std::optional<fs::path> own_dir;
        warnings = co_await run("pandoc", pandoc, std::move(args), std::move(own_dir), out.parent_path());
    }
    // A fixed name for the report, not the result of a lookup: fonts for a Word file are resolved
    // on the machine that opens it.
    std::optional<std::string> font = std::string("PingFang SC");
    co_return co_await report(std::move(out), std::move(warnings), std::move(font));
}

// Reads the relationship parts of the docx and throws when a media target is absolute or climbs
// with "..", before pandoc uses such names for the files it extracts.
void PandocConverter::check_media_paths(const fs::path& docx) {
    int err = 0;
    zip_t* z = zip_open(docx.c_str(), ZIP_RDONLY, &err);
    // Not a zip: pandoc gives its own error for that.
    if (!z) return;
    // The archive is only read, so it is discarded and not closed with a save. The guard also
    // covers the throw from fail below.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* a) { zip_discard(a); });
    // "media/image1.png" passes; "/a.png", "C:\a.png" and "media/../a.png" do not. Both slashes
    // split the path and whole parts are compared, so a name like "..a" passes.
    auto unsafe = [](std::string_view target) {
        if (target.starts_with('/') || target.starts_with('\\')) return true;
        if (target.size() >= 2 && target[1] == ':' && std::isalpha(static_cast<unsigned char>(target[0]))) return true;
        std::size_t pos = 0;
        while (pos <= target.size()) {
            std::size_t end = target.find_first_of("/\\", pos);
            if (end == std::string_view::npos) end = target.size();
            if (target.substr(pos, end - pos) == "..") return true;
            pos = end + 1;
        }
        return false;
    };
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        const std::string_view name(raw);
        if (!name.ends_with(".rels")) continue;
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.size > (std::uint64_t(8) << 20)) continue;
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        std::string xml(static_cast<std::size_t>(st.size), '\0');
        const zip_int64_t got = zip_fread(f, xml.data(), st.size);
        zip_fclose(f);
        if (got < 0) continue;
        // Cut to the bytes really read, so the search does not run over the zero filling.
        xml.resize(static_cast<std::size_t>(got));
        // Each relationship: its Target, unless it points outside the package.
        for (std::size_t at = xml.find("<Relationship "); at != std::string::npos; at = xml.find("<Relationship ", at + 1)) {
            const std::size_t end = xml.find('>', at);
            const std::string_view rel = std::string_view(xml).substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (rel.find("TargetMode=\"External\"") != std::string_view::npos) continue;
            // Only media parts are written out by the extraction.
            const std::size_t type = rel.find("Type=\"");
            const std::string_view kind = type == std::string_view::npos ? std::string_view{} : rel.substr(type + 6);
            const std::string_view kind_name = kind.substr(0, kind.find('"'));
            // The type is a URI whose last segment names the kind, so one ending in
            // "/relationships/image" gives "image". Without a Type the kind is empty and the entry
            // is skipped.
            const std::string_view last = kind_name.substr(kind_name.rfind('/') + 1);
            if (last != "image" && last != "media" && last != "video" && last != "audio") continue;
            const std::size_t t = rel.find("Target=\"");
            if (t == std::string_view::npos) continue;
            // 8 is the length of `Target="`, so the value runs from there to the next quote.
            // `TargetMode="` does not match that search.
            const std::size_t q = rel.find('"', t + 8);
            const std::string_view target = rel.substr(t + 8, q == std::string_view::npos ? std::string_view::npos : q - t - 8);
            if (unsafe(target)) fail(fmt::format("docx has an unsafe media path: {}", target));
        }
    }
}

// Converts the docx and returns its Markdown with LF line ends. Media files land below work_dir,
// and the Markdown refers to them relative to that folder.
awaitable<std::string> PandocConverter::docx_to_markdown(fs::path docx, fs::path work_dir) const {
    const fs::path pandoc = co_await options_.locate_pandoc();
    std::function<std::optional<std::string>()> make_dir = [&]() -> std::optional<std::string> {
        std::error_code ec;
        fs::create_directories(work_dir, ec);
        if (ec) return fmt::format("create {}: {}", work_dir.string(), ec.message());
        // Has to come before the pandoc run, which is what writes the media out. It throws its own
        // error, while a folder failure comes back as text.
        check_media_paths(docx);
        return std::nullopt;
    };
    if (auto failure = co_await runtime::blocking(make_dir)) fail(*failure);
    std::vector<std::string> args = markdown_args(docx);
    std::optional<fs::path> cwd = work_dir;
    // The file's own private folder, which its sandbox is shown as the media's is.
    std::optional<fs::path> own = docx.parent_path();
    Output done = co_await exec("pandoc", pandoc, std::move(args), std::move(cwd), std::move(own));
    if (!done.warnings.empty()) spdlog::warn("[ai] docx 转 markdown 有警告: {}", done.warnings);
    std::string text = utf8_util::to_lossy(done.out);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only in front of an LF: "a\r\nb" becomes "a\nb", and a lone CR stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    co_return out;
}

// Registers the converter with the installer as its source of pandoc. The font lister keeps its
// default, so this instance uses the process-wide cache.
VELMORA_COMPONENT(PandocConverter, 200, [](AppRegistry& app) {
    std::shared_ptr<const ToolInstaller> installer = app.require<ToolInstaller>();
    PandocOptions options;
    // The closure holds the installer, so it lives as long as the converter's options. A coroutine
    // lambda reads its captures through the closure, which must therefore outlive the wait.
    options.locate_pandoc = [installer]() -> awaitable<fs::path> {
        co_return co_await installer->ensure(ExternalTool::Pandoc);
    };
    options.data_dir = [] { return ToolInstaller::data_dir(); };
    return std::make_shared<PandocConverter>(std::move(options));
});

}  // namespace velmora
