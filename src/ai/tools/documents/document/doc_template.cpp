/*
 * Holds the layout of generated documents, a pandoc HTML template for PDF and a style sheet for
 * Word, and prepares both for use by pandoc. For PDF, pdf_template_path writes the template below
 * the data directory if it is not there yet and returns its path. For Word, rendered_styles fills
 * in the fonts, replace_styles puts the result into the bytes of a reference.docx, and
 * reference_docx_name supplies a matching file name. Both file names carry a hash of the content,
 * so changed content gets a new name and write_once can leave an existing file alone.
 */
#include "ai/tools/documents/document/doc_template.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <zip.h>

#include <memory>

#include "core/ai_tool_error.hpp"
#include "core/file_io.hpp"
#include "core/hash_util.hpp"

namespace velmora::doc_template {

namespace fs = std::filesystem;

namespace {

// The fonts come in as lists (-V mainfont=… repeated), used as fallback chains.
constexpr std::string_view kPdfTemplate = R"TPL(<!DOCTYPE html>
<!-- Layout of the assistant's PDF documents: pandoc's HTML5 writer, printed by the PDF engine. -->
<!-- mainfont and codefont are lists of the installed fonts, passed by the converter as fallback chains. -->
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>$pagetitle$</title>
<style>
@page {
  size: A4;
  margin: 2cm;
  @bottom-center { content: counter(page) " / " counter(pages); font-size: 9pt; color: #595959; }
}
/* Palette: ink #1F1F1F, muted #595959, hairline #BFBFBF, panel #F5F5F5, panel line #D9D9D9,
   head fill #F2F2F2, zebra #FAFAFA, links #0B57D0. */
html { font-size: 11pt; }
body {
  color: #1F1F1F;
  font-size: 11pt;
  line-height: 1.5;
  text-align: justify;
$if(mainfont)$
  font-family: $for(mainfont)$"$mainfont$"$sep$, $endfor$, sans-serif;
$endif$
}
p { margin: 0 0 0.6em 0; }
h1, h2, h3, h4, h5, h6 { color: #1F1F1F; font-weight: bold; hyphens: manual; text-align: left; break-after: avoid; }
h1 { font-size: 18pt; margin: 1.6em 0 0.8em 0; }
h2 { font-size: 15pt; margin: 1.4em 0 0.6em 0; }
h3 { font-size: 13pt; margin: 1.2em 0 0.5em 0; }
h4 { font-size: 11.5pt; margin: 1em 0 0.4em 0; }
table { width: 100%; border-collapse: collapse; margin: 0.8em 0; }
th, td { border: 0.5pt solid #BFBFBF; padding: 6pt; vertical-align: top; text-align: left; }
thead tr { background: #F2F2F2; }
thead th { font-weight: bold; }
tbody tr:nth-child(odd) { background: #FAFAFA; }
caption { font-size: 9pt; color: #595959; caption-side: top; }
pre {
  background: #F5F5F5; border: 0.5pt solid #D9D9D9; border-radius: 3pt;
  padding: 8pt; white-space: pre-wrap; font-size: 0.86em;
}
code {
$if(codefont)$
  font-family: $for(codefont)$"$codefont$"$sep$, $endfor$, monospace;
$else$
  font-family: monospace;
$endif$
}
:not(pre) > code { background: #F2F2F2; padding: 0 3pt; border-radius: 2pt; }
blockquote { border-left: 2pt solid #BFBFBF; margin: 0.4em 0; padding: 0.4em 0 0.4em 1em; color: #595959; }
img { display: block; margin: 0 auto; max-width: 100%; }
figure { text-align: center; }
figcaption { font-size: 9pt; color: #595959; }
a { color: #0B57D0; text-decoration: none; }
header.title-block { text-align: center; margin-bottom: 1em; }
header.title-block .title { font-size: 1.7em; font-weight: bold; hyphens: manual; margin: 0; }
header.title-block .subtitle { font-size: 1.15em; color: #595959; margin: 0.3em 0; }
header.title-block .author { margin: 0.3em 0; }
header.title-block .date { color: #595959; margin: 1em 0; }
header.title-block .abstract { margin: 2em; text-align: justify; }
header.title-block .abstract-title { font-weight: 600; margin-bottom: 1em; }
</style>
$for(header-includes)$
$header-includes$
$endfor$
</head>
<body>
$if(title)$
<header class="title-block">
<p class="title">$title$</p>
$if(subtitle)$
<p class="subtitle">$subtitle$</p>
$endif$
$for(author)$
<p class="author">$author$</p>
$endfor$
$if(date)$
<p class="date">$date$</p>
$endif$
$if(abstract)$
<div class="abstract">
<div class="abstract-title">$if(abstract-title)$$abstract-title$$else$摘要$endif$</div>
$abstract$
</div>
$endif$
</header>
$endif$
$body$
</body>
</html>
)TPL";

// The text must begin directly after the opening parenthesis, since an XML declaration is valid
// only at the very start of a file. Font sizes (w:sz) are in half points and match the PDF
// template: 22 is the 11pt body text, and headings 1 to 4 use 36, 30, 26 and 23 for 18, 15, 13 and
// 11.5pt. Spacing is in twentieths of a point, so 160 is 8pt, and an automatic line value of 312
// is 312/240, or 1.3 lines. pandoc looks up styles such as First Paragraph, Compact and Source
// Code by name, so they must keep their names.
constexpr std::string_view kStyles = R"STY(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!-- Style sheet of the Word documents the assistant writes; fonts: {{LATIN_FONT}} (Latin), {{CJK_FONT}} (East Asian), {{MONO_FONT}} (code). -->
<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="{{LATIN_FONT}}" w:hAnsi="{{LATIN_FONT}}" w:cs="{{LATIN_FONT}}" w:eastAsia="{{CJK_FONT}}"/><w:color w:val="1F1F1F"/><w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US" w:eastAsia="zh-CN" w:bidi="ar-SA"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="312" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>
<w:latentStyles w:defLockedState="0" w:defUIPriority="0" w:defSemiHidden="0" w:defUnhideWhenUsed="0" w:defQFormat="0" w:count="276"/>
<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>
<w:style w:type="paragraph" w:styleId="BodyText"><w:name w:val="Body Text"/><w:basedOn w:val="Normal"/><w:link w:val="BodyTextChar"/><w:qFormat/><w:pPr><w:spacing w:before="0" w:after="160"/></w:pPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="FirstParagraph"><w:name w:val="First Paragraph"/><w:basedOn w:val="BodyText"/><w:next w:val="BodyText"/><w:qFormat/></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="Compact"><w:name w:val="Compact"/><w:basedOn w:val="BodyText"/><w:qFormat/><w:pPr><w:spacing w:before="40" w:after="40"/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="TitleChar"/><w:uiPriority w:val="10"/><w:qFormat/><w:pPr><w:spacing w:before="240" w:after="120" w:line="240" w:lineRule="auto"/><w:contextualSpacing/><w:jc w:val="center"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val="44"/><w:szCs w:val="44"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="TitleChar"><w:name w:val="Title Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Title"/><w:uiPriority w:val="10"/><w:rPr><w:b/><w:bCs/><w:sz w:val="44"/><w:szCs w:val="44"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Subtitle"><w:name w:val="Subtitle"/><w:basedOn w:val="Title"/><w:next w:val="BodyText"/><w:link w:val="SubtitleChar"/><w:uiPriority w:val="11"/><w:qFormat/><w:pPr><w:numPr><w:ilvl w:val="1"/></w:numPr></w:pPr><w:rPr><w:b w:val="0"/><w:bCs w:val="0"/><w:color w:val="595959"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="SubtitleChar"><w:name w:val="Subtitle Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Subtitle"/><w:uiPriority w:val="11"/><w:rPr><w:color w:val="595959"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="Author"><w:name w:val="Author"/><w:basedOn w:val="Title"/><w:next w:val="BodyText"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/></w:pPr><w:rPr><w:b w:val="0"/><w:bCs w:val="0"/><w:color w:val="595959"/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Date"><w:name w:val="Date"/><w:basedOn w:val="Title"/><w:next w:val="BodyText"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/></w:pPr><w:rPr><w:b w:val="0"/><w:bCs w:val="0"/><w:color w:val="595959"/><w:sz w:val="22"/><w:szCs w:val="22"/></w:rPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="AbstractTitle"><w:name w:val="Abstract Title"/><w:basedOn w:val="Normal"/><w:next w:val="Abstract"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="300" w:after="0"/><w:jc w:val="center"/></w:pPr><w:rPr><w:b/><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="Abstract"><w:name w:val="Abstract"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="100" w:after="300"/></w:pPr><w:rPr><w:sz w:val="20"/><w:szCs w:val="20"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Bibliography"><w:name w:val="Bibliography"/><w:basedOn w:val="Normal"/><w:next w:val="Bibliography"/><w:qFormat/><w:pPr/><w:rPr/></w:style>
<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="Heading1Char"/><w:uiPriority w:val="9"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="400" w:after="160"/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val="36"/><w:szCs w:val="36"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="Heading2Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="320" w:after="120"/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val="30"/><w:szCs w:val="30"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading3"><w:name w:val="heading 3"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="Heading3Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="240" w:after="100"/><w:outlineLvl w:val="2"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading4"><w:name w:val="heading 4"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="Heading4Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="200" w:after="80"/><w:outlineLvl w:val="3"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val="23"/><w:szCs w:val="23"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading5"><w:name w:val="heading 5"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="Heading5Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="160" w:after="60"/><w:outlineLvl w:val="4"/></w:pPr><w:rPr><w:b/><w:bCs/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading6"><w:name w:val="heading 6"/><w:basedOn w:val="Normal"/><w:next w:val="BodyText"/><w:link w:val="Heading6Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:before="120" w:after="40"/><w:outlineLvl w:val="5"/></w:pPr><w:rPr><w:b/><w:bCs/><w:color w:val="595959"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading7"><w:name w:val="heading 7"/><w:basedOn w:val="Heading6"/><w:next w:val="BodyText"/><w:link w:val="Heading7Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:outlineLvl w:val="6"/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading8"><w:name w:val="heading 8"/><w:basedOn w:val="Heading6"/><w:next w:val="BodyText"/><w:link w:val="Heading8Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:outlineLvl w:val="7"/></w:pPr></w:style>
<w:style w:type="paragraph" w:styleId="Heading9"><w:name w:val="heading 9"/><w:basedOn w:val="Heading6"/><w:next w:val="BodyText"/><w:link w:val="Heading9Char"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:outlineLvl w:val="8"/></w:pPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading1Char"><w:name w:val="Heading 1 Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Heading1"/><w:uiPriority w:val="9"/><w:rPr><w:b/><w:bCs/><w:sz w:val="36"/><w:szCs w:val="36"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading2Char"><w:name w:val="Heading 2 Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Heading2"/><w:uiPriority w:val="9"/><w:rPr><w:b/><w:bCs/><w:sz w:val="30"/><w:szCs w:val="30"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading3Char"><w:name w:val="Heading 3 Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Heading3"/><w:uiPriority w:val="9"/><w:rPr><w:b/><w:bCs/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading4Char"><w:name w:val="Heading 4 Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Heading4"/><w:uiPriority w:val="9"/><w:rPr><w:b/><w:bCs/><w:sz w:val="23"/><w:szCs w:val="23"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading5Char"><w:name w:val="Heading 5 Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Heading5"/><w:uiPriority w:val="9"/><w:rPr><w:b/><w:bCs/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading6Char"><w:name w:val="Heading 6 Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="Heading6"/><w:uiPriority w:val="9"/><w:rPr><w:b/><w:bCs/><w:color w:val="595959"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading7Char"><w:name w:val="Heading 7 Char"/><w:basedOn w:val="Heading6Char"/><w:link w:val="Heading7"/><w:uiPriority w:val="9"/></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading8Char"><w:name w:val="Heading 8 Char"/><w:basedOn w:val="Heading6Char"/><w:link w:val="Heading8"/><w:uiPriority w:val="9"/></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="Heading9Char"><w:name w:val="Heading 9 Char"/><w:basedOn w:val="Heading6Char"/><w:link w:val="Heading9"/><w:uiPriority w:val="9"/></w:style>
<w:style w:type="paragraph" w:styleId="BlockText"><w:name w:val="Block Text"/><w:basedOn w:val="BodyText"/><w:next w:val="BodyText"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:pBdr><w:left w:val="single" w:sz="12" w:space="10" w:color="BFBFBF"/></w:pBdr><w:spacing w:before="120" w:after="120"/><w:ind w:firstLine="0" w:left="360" w:right="360"/></w:pPr><w:rPr><w:color w:val="595959"/></w:rPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="SourceCode"><w:name w:val="Source Code"/><w:basedOn w:val="Normal"/><w:link w:val="VerbatimChar"/><w:pPr><w:pBdr><w:top w:val="single" w:sz="4" w:space="4" w:color="D9D9D9"/><w:left w:val="single" w:sz="4" w:space="4" w:color="D9D9D9"/><w:bottom w:val="single" w:sz="4" w:space="4" w:color="D9D9D9"/><w:right w:val="single" w:sz="4" w:space="4" w:color="D9D9D9"/></w:pBdr><w:shd w:val="clear" w:color="auto" w:fill="F5F5F5"/><w:spacing w:before="120" w:after="120" w:line="264" w:lineRule="auto"/><w:ind w:left="120" w:right="120"/><w:wordWrap w:val="0"/></w:pPr><w:rPr><w:rFonts w:ascii="{{MONO_FONT}}" w:hAnsi="{{MONO_FONT}}" w:cs="{{MONO_FONT}}" w:eastAsia="{{CJK_FONT}}"/><w:sz w:val="19"/><w:szCs w:val="19"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="FootnoteText"><w:name w:val="Footnote Text"/><w:basedOn w:val="Normal"/><w:next w:val="FootnoteText"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:rPr><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="FootnoteBlockText"><w:name w:val="Footnote Block Text"/><w:basedOn w:val="FootnoteText"/><w:next w:val="FootnoteText"/><w:uiPriority w:val="9"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:spacing w:before="100" w:after="100"/><w:ind w:firstLine="0" w:left="480" w:right="480"/></w:pPr></w:style>
<w:style w:type="character" w:default="1" w:styleId="DefaultParagraphFont"><w:name w:val="Default Paragraph Font"/><w:semiHidden/><w:unhideWhenUsed/></w:style>
<w:style w:type="table" w:default="1" w:styleId="Table"><w:name w:val="Table"/><w:basedOn w:val="TableNormal"/><w:semiHidden/><w:unhideWhenUsed/><w:qFormat/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/><w:left w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/><w:right w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="BFBFBF"/></w:tblBorders><w:tblCellMar><w:top w:w="40" w:type="dxa"/><w:left w:w="100" w:type="dxa"/><w:bottom w:w="40" w:type="dxa"/><w:right w:w="100" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblStylePr w:type="firstRow"><w:rPr><w:b/><w:bCs/></w:rPr><w:tcPr><w:tcBorders><w:bottom w:val="single" w:sz="8" w:space="0" w:color="8C8C8C"/></w:tcBorders><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/><w:vAlign w:val="center"/></w:tcPr></w:tblStylePr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="DefinitionTerm"><w:name w:val="Definition Term"/><w:basedOn w:val="Normal"/><w:next w:val="Definition"/><w:pPr><w:keepNext/><w:keepLines/><w:spacing w:after="0"/></w:pPr><w:rPr><w:b/></w:rPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="Definition"><w:name w:val="Definition"/><w:basedOn w:val="Normal"/></w:style>
<w:style w:type="paragraph" w:styleId="Caption"><w:name w:val="Caption"/><w:basedOn w:val="Normal"/><w:link w:val="BodyTextChar"/><w:pPr><w:spacing w:before="60" w:after="120"/><w:jc w:val="center"/></w:pPr><w:rPr><w:color w:val="595959"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="TableCaption"><w:name w:val="Table Caption"/><w:basedOn w:val="Caption"/><w:pPr><w:keepNext/></w:pPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="ImageCaption"><w:name w:val="Image Caption"/><w:basedOn w:val="Caption"/></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="Figure"><w:name w:val="Figure"/><w:basedOn w:val="Normal"/><w:pPr><w:jc w:val="center"/></w:pPr></w:style>
<w:style w:type="paragraph" w:customStyle="1" w:styleId="CaptionedFigure"><w:name w:val="Captioned Figure"/><w:basedOn w:val="Figure"/><w:pPr><w:keepNext/></w:pPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="BodyTextChar"><w:name w:val="Body Text Char"/><w:basedOn w:val="DefaultParagraphFont"/><w:link w:val="BodyText"/></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="VerbatimChar"><w:name w:val="Verbatim Char"/><w:basedOn w:val="BodyTextChar"/><w:link w:val="SourceCode"/><w:rPr><w:rFonts w:ascii="{{MONO_FONT}}" w:hAnsi="{{MONO_FONT}}" w:cs="{{MONO_FONT}}" w:eastAsia="{{CJK_FONT}}"/><w:shd w:val="clear" w:color="auto" w:fill="F2F2F2"/><w:sz w:val="19"/><w:szCs w:val="19"/></w:rPr></w:style>
<w:style w:type="character" w:customStyle="1" w:styleId="SectionNumber"><w:name w:val="Section Number"/><w:basedOn w:val="BodyTextChar"/></w:style>
<w:style w:type="character" w:styleId="FootnoteReference"><w:name w:val="Footnote Reference"/><w:basedOn w:val="BodyTextChar"/><w:rPr><w:vertAlign w:val="superscript"/></w:rPr></w:style>
<w:style w:type="character" w:styleId="Hyperlink"><w:name w:val="Hyperlink"/><w:basedOn w:val="BodyTextChar"/><w:rPr><w:color w:val="0B57D0"/><w:u w:val="single"/></w:rPr></w:style>
<w:style w:type="paragraph" w:styleId="TOCHeading"><w:name w:val="TOC Heading"/><w:basedOn w:val="Heading1"/><w:next w:val="BodyText"/><w:uiPriority w:val="39"/><w:unhideWhenUsed/><w:qFormat/><w:pPr><w:spacing w:before="240" w:line="259" w:lineRule="auto"/><w:outlineLvl w:val="9"/></w:pPr></w:style>
</w:styles>
)STY";

// Copies the text between matches and puts the new text in place of each match, in one pass from
// left to right. Inserted text is never searched again, so a replacement may contain the searched
// string. from must not be empty, because an empty match would not move pos forward. For example,
// "a{{X}}b" with {{X}} replaced by "Y" appends "a", then "Y", then the rest "b".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out.append(to);
        // Continues behind the whole match, so matches cannot overlap: replacing "aa" in "aaa"
        // changes the first two letters and keeps the third.
        pos = at + from.size();
    }
    // Adds what follows the last match. With no match at all pos is still 0, and this copies the
    // whole text.
    out.append(text, pos, std::string::npos);
    return out;
}

// Throws instead of returning, so the guards in replace_styles release their archives while the
// exception unwinds.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Copies the archive's last error into a string of its own. That matters because the message
// belongs to the archive, which is discarded once the caller throws.
std::string zip_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

}  // namespace

// Fills the three font placeholders of the style sheet. Each one is replaced wherever it occurs,
// including its mention in the XML comment at the top. The order of the three steps does not
// matter, since no font name contains a placeholder. The result depends on nothing but constants,
// so repeated calls give equal text, which the hash in reference_docx_name relies on.
std::string rendered_styles() {
    std::string out = replace_all(std::string(kStyles), "{{LATIN_FONT}}", "Helvetica Neue");
    out = replace_all(out, "{{CJK_FONT}}", "PingFang SC");
    return replace_all(out, "{{MONO_FONT}}", "Menlo");
}

// The name changes with either input of the reference document: the pandoc version, whose default
// document is the base, and the rendered styles, fonts included. A file made from older styles is
// therefore not picked up under the new name.
std::string reference_docx_name(std::string_view pandoc_version) {
    // Eight hex digits are the first 32 bits of the SHA-256, enough to tell successive style
    // sheets apart. For a version V the result looks like reference-V-xxxxxxxx.docx.
    return fmt::format("reference-{}-{}.docx", pandoc_version, hash_util::sha256_hex(rendered_styles()).substr(0, 8));
}

// Builds a new archive in memory from the docx bytes in reference, with word/styles.xml exchanged
// for styles and the other entries carried over in their order. Both views must stay valid for the
// whole call, because libzip reads from them without copying. If the input has no word/styles.xml,
// nothing is exchanged and no such entry is added. libzip errors are raised as AiToolError through
// fail().
std::string replace_styles(std::string_view reference, std::string_view styles) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which still belongs to the caller.
    zip_source_t* src = zip_source_buffer_create(reference.data(), reference.size(), 0, &error);
    if (!src) fail(fmt::format("read default reference.docx: {}", zip_error_strerror(&error)));
    zip_t* in = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!in) {
        // A failed open leaves the source with the caller, so it is freed here; after a successful
        // open the archive owns it.
        zip_source_free(src);
        // Copied before zip_error_fini, which frees the message that zip_error_strerror may have
        // stored inside the error object.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(fmt::format("read default reference.docx: {}", text));
    }
    // Declared before the output archive's guard and so destroyed after it. The input has to stay
    // open until zip_close(out) is done, since the copied entries are read from it only then.
    std::unique_ptr<zip_t, void (*)(zip_t*)> in_guard(in, [](zip_t* z) { zip_discard(z); });
    // An empty buffer source that grows as libzip writes to it, so the new archive never touches
    // the disk.
    zip_source_t* out_src = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!out_src) fail(zip_error_strerror(&error));
    // The archive takes over one reference to the source and drops it when it is closed or
    // discarded. This second reference, released by out_keep, keeps the buffer alive so that the
    // finished bytes can be read after zip_close.
    zip_source_keep(out_src);
    std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> out_keep(out_src, [](zip_source_t* s) { zip_source_free(s); });
    // ZIP_TRUNCATE starts a fresh archive and ignores what the source holds; without it libzip
    // would look for an existing archive in the empty buffer.
    zip_t* out = zip_open_from_source(out_src, ZIP_TRUNCATE, &error);
    if (!out) fail(zip_error_strerror(&error));
    // Discards the unfinished archive if any step below throws. It must let go after a successful
    // zip_close, which frees the handle itself.
    std::unique_ptr<zip_t, void (*)(zip_t*)> out_guard(out, [](zip_t* z) { zip_discard(z); });
    const zip_int64_t n = zip_get_num_entries(in, 0);
    // Walks the entries by index and adds each to the output at once, so the new archive lists
    // them in the same order as the old one.
    for (zip_int64_t i = 0; i < n; ++i) {
        // The raw flag returns the stored name bytes without converting them, so the comparison
        // below and the copied name use exactly what the archive contains.
        const char* name = zip_get_name(in, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) fail(fmt::format("read reference.docx entry: {}", zip_text(in)));
        // The whole path is compared, so a styles.xml in another folder of the package is copied
        // like any other entry.
        if (std::string_view(name) == "word/styles.xml") {
            // Only refers to the bytes of styles. They are read and compressed later, during
            // zip_close, so the view must still be valid then.
            zip_source_t* s = zip_source_buffer(out, styles.data(), styles.size(), 0);
            if (!s || zip_file_add(out, name, s, ZIP_FL_ENC_RAW) < 0) {
                // zip_file_add takes over the source only when it succeeds, so after a failure it
                // has to be freed here. s is null when creating the source was the step that
                // failed.
                if (s) zip_source_free(s);
                fail(zip_text(out));
            }
            // Skips the copy below; otherwise the old style sheet would be added under the same
            // name as well.
            continue;
        }
        // The entry's compressed bytes, sizes and checksum as they are.
        zip_source_t* s = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED, 0, -1);
        // The reason is taken from out and not from in, because zip_source_zip records its errors
        // in the archive the source is created for.
        if (!s) fail(fmt::format("copy reference.docx entry: {}", zip_text(out)));
        if (zip_file_add(out, name, s, ZIP_FL_ENC_RAW) < 0) {
            zip_source_free(s);
            fail(fmt::format("copy reference.docx entry: {}", zip_text(out)));
        }
    }
    // Up to here the entries were only registered; this call reads all their sources and writes
    // the archive into out_src. If it fails, the handle is still open and out_guard discards it.
    // If it succeeds, the handle is gone, so the guard is released next to avoid freeing it twice.
    if (zip_close(out) < 0) fail(zip_text(out));
    (void)out_guard.release();
    std::string bytes;
    // Opens the buffer for reading, which works after the archive is closed only because of the
    // reference kept above.
    if (zip_source_open(out_src) < 0) fail(zip_error_strerror(zip_source_error(out_src)));
    // Moves to the end so that the position gives the archive's length, then back to the start for
    // the read.
    zip_source_seek(out_src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(out_src);
    zip_source_seek(out_src, 0, SEEK_SET);
    // The string must have its full length before the read, as zip_source_read writes straight
    // into its memory and does not enlarge it.
    bytes.resize(static_cast<std::size_t>(size));
    const zip_int64_t got = zip_source_read(out_src, bytes.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(out_src);
    // Also covers a failed read, which returns -1 and so differs from the size. A shorter result
    // would be a cut-off archive, and it is refused instead of returned.
    if (got != size) fail("write reference.docx: short read of the new archive");
    return bytes;
}

// Returns data_dir/tools/document and creates it on the way, missing parents included, so callers
// can write into it at once.
fs::path template_dir(const fs::path& data_dir) {
    const fs::path dir = data_dir / "tools" / "document";
    std::error_code ec;
    // A directory that already exists is not an error: ec stays clear and the call changes
    // nothing, which makes repeated calls harmless.
    fs::create_directories(dir, ec);
    if (ec) throw AiToolError::execution(fmt::format("create {}: {}", dir.string(), ec.message()));
    return dir;
}

// A view of static text, valid for as long as the program runs. The $...$ variables are still
// unfilled; pandoc replaces them. With mainfont passed as A and then B, the body rule becomes "A",
// "B", sans-serif. Without mainfont that rule is left out, while code without codefont falls back
// to monospace.
std::string_view pdf_template_text() { return kPdfTemplate; }

// Writes the file only if nothing exists at that path, and does not compare an existing file with
// bytes. Callers therefore need a name that changes with the content, as the hashed names here do.
// The directory should exist already; for the PDF template, template_dir sees to that.
void write_once(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    // If the check itself fails, exists returns false and sets ec, so the write is tried anyway
    // and reports the real problem with the path.
    if (fs::exists(file, ec)) return;
    try {
        // Readers see the whole file or none: it appears by a rename.
        write_file_replace(file, bytes);
    } catch (const std::exception& e) {
        // Any standard exception from the write is turned into the tool's error type, with the
        // file's path put in front of the reason.
        throw AiToolError::execution(fmt::format("write {}: {}", file.string(), e.what()));
    }
}

// Returns the path of the template on disk, creating the directory and the file when needed. Later
// calls with the same data_dir find the file and write nothing.
fs::path pdf_template_path(const fs::path& data_dir) {
    const fs::path dir = template_dir(data_dir);
    // The hash is taken from the template text itself, so a program with a changed template writes
    // a new file beside the old one and does not reuse it. The old file is not removed here.
    const fs::path file = dir / fmt::format("template-{}.html", hash_util::sha256_hex(kPdfTemplate).substr(0, 8));
    std::error_code ec;
    // write_once makes the same check, but testing here as well limits the log message below to
    // calls that found no file.
    if (fs::exists(file, ec)) return file;
    write_once(file, kPdfTemplate);
    spdlog::info("[ai] 已写出 PDF 模板 {}", file.string());
    return file;
}

}  // namespace velmora::doc_template
