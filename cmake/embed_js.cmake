# Writes OUT: a source defining the in-process JavaScript runtime's stage texts
# (the shims and the two document libraries) as string views.
file(READ ${SHIMS} shims)
file(READ ${DOCX} docx)
file(READ ${PPTX} pptx)
set(open "R\"velmora_js(")
set(close ")velmora_js\"")
file(WRITE ${OUT}.tmp "#include \"ai/tools/script/js_assets.hpp\"\n\nnamespace velmora::js_assets {\n")
file(APPEND ${OUT}.tmp "const std::string_view kShims = ${open}${shims}${close};\n")
file(APPEND ${OUT}.tmp "const std::string_view kDocx = ${open}${docx}${close};\n")
file(APPEND ${OUT}.tmp "const std::string_view kPptx = ${open}${pptx}${close};\n")
file(APPEND ${OUT}.tmp "}  // namespace velmora::js_assets\n")
# Only a changed text touches the source, so configuring again rebuilds nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
