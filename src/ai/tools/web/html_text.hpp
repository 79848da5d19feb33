// Downloaded HTML pages as plain text lines for the model: whether a body is
// a page, its title, and the page with tags, scripts and styles stripped and
// character references resolved. Every step is one linear scan over the text
// (a regular expression with lazy quantifiers over an unclosed "<script" is
// quadratic), matching what the leftmost-first patterns would replace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::html_text {

// A page when, after leading white space, the first 512 characters start
// with "<!doctype html" or "<html", or hold "<head" or "<body" (ASCII case
// folded).
bool looks_like_html(std::string_view text);

// The first <title> element's text, references decoded and white space
// collapsed; none when absent or empty.
std::optional<std::string> extract_title(std::string_view page);

// The readable text: comments and non-text elements dropped, block tags as
// line breaks, other tags as spaces, references decoded, no empty lines,
// headed "# {title}" unless the text already begins with the title.
std::string html_to_text(std::string_view page);

// The named references &nbsp; &lt; &gt; &quot; &#39; &apos; &ldquo; &rdquo;
// &hellip; &mdash; &middot; &copy;, then numeric ones, then &amp; last.
std::string decode_entities(std::string_view text);

}  // namespace velmora::html_text
