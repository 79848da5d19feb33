// Document conversions through pandoc run as a child process with a time
// limit: Markdown to PDF (pandoc's HTML5 writer with our template, printed by
// the PDF engine, with a font fallback chain of the installed fonts).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"

namespace velmora {

struct ConvertReport {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    std::string warnings;  // pandoc's standard error, trimmed
    std::optional<std::string> font;
};

// The settings a conversion runs with; tests replace the programs and the limit.
struct PandocOptions {
    // Gives the pandoc program (installing it when needed) or throws AiToolError.
    std::function<boost::asio::awaitable<std::filesystem::path>()> locate_pandoc;
    // Gives the data directory or throws AiToolError.
    std::function<std::filesystem::path()> data_dir;
    std::filesystem::path pdf_engine = "/usr/bin/weasyprint";
    std::filesystem::path font_lister = "/usr/bin/fc-list";
    std::chrono::seconds limit{180};
    std::chrono::seconds font_limit{30};
};

class PandocConverter : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;
    using Fonts = std::vector<std::string>;

    static constexpr std::string_view kInputFormat = "gfm+hard_line_breaks+raw_attribute";

    // Converters with the default font lister share the process-wide font list.
    explicit PandocConverter(PandocOptions options);
    std::string_view name() const override { return "PandocConverter"; }

    Task<ConvertReport> markdown_to_pdf(std::string markdown, std::filesystem::path out) const;
    // Word output with our reference document's styles; the font reported is "PingFang SC".
    Task<ConvertReport> markdown_to_docx(std::string markdown, std::filesystem::path out) const;
    // GitHub Markdown of a Word file, its images extracted below `work_dir`
    // (pandoc's working folder, so links are relative to it). A media target
    // that would land outside that folder refuses the file.
    Task<std::string> docx_to_markdown(std::filesystem::path docx, std::filesystem::path work_dir) const;
    // The reference document for this pandoc, made once from pandoc's default.
    Task<std::filesystem::path> reference_docx_path(std::filesystem::path pandoc) const;
    // "major.minor" of `pandoc --version`, asked once per program.
    Task<std::string> pandoc_version(std::filesystem::path pandoc) const;

    // The main and code font chains chosen from `available` (letter case of
    // ASCII ignored, the candidate's spelling kept).
    static std::pair<Fonts, Fonts> font_chains(const Fonts& available);
    static const Fonts& main_candidates();
    static const Fonts& code_candidates();

    // The steps, offered for the tests.
    // `temp_dir`: the program's TMPDIR, so its own temporary files (the
    // HTML a PDF is printed from) stay in the writer's private folder too.
    Task<std::string> run(std::string_view label, std::filesystem::path program, std::vector<std::string> args,
                          std::optional<std::filesystem::path> work_dir = std::nullopt,
                          std::optional<std::filesystem::path> temp_dir = std::nullopt) const;
    // "velmora-pandoc-{id}.md" in `folder` (the output's, which the writer
    // keeps private), created exclusively, readable by its owner only.
    Task<std::filesystem::path> write_input(std::string markdown, std::filesystem::path folder) const;
    Task<ConvertReport> report(std::filesystem::path out, std::string warnings, std::optional<std::string> font) const;
    // Family names of the installed fonts, asked once (a failure stores an empty list).
    Task<Fonts> available_fonts() const;
    // The Markdown reader: gfm with the two extensions when this pandoc knows them.
    Task<std::string> input_format(std::filesystem::path pandoc) const;

    const PandocOptions& options() const { return options_; }
    // Refuses a .docx whose media would be written outside the extraction
    // folder. Throws AiToolError "docx has an unsafe media path: {}".
    static void check_media_paths(const std::filesystem::path& docx);

    struct Output {
        std::string out;
        std::string warnings;
    };
    Task<Output> exec(std::string_view label, std::filesystem::path program, std::vector<std::string> args,
                      std::optional<std::filesystem::path> work_dir,
                      std::optional<std::filesystem::path> temp_dir = std::nullopt) const;

    struct Shared;

private:
    PandocOptions options_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
