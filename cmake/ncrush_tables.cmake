# Writes OUT: a C++ header with the RDP 6.0 bulk compression tables of the JSON
# file IN as constexpr arrays (a code's first bit in the stream is its lowest bit).
file(READ ${IN} json)
set(body "")
foreach(key lec_lengths lec_codes lom_lengths lom_codes copy_offset_bits copy_offset_base lom_bits lom_base)
  string(JSON count LENGTH "${json}" ${key})
  math(EXPR last "${count} - 1")
  set(values "")
  foreach(i RANGE ${last})
    string(JSON v GET "${json}" ${key} ${i})
    string(APPEND values "${v},")
  endforeach()
  string(APPEND body "inline constexpr std::uint16_t ${key}[${count}] = {${values}};\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from rdp6_bulk_tables.json when configuring: do not edit.\n#pragma once\n\n#include <cstdint>\n\n"
     "namespace velmora::rdp::ncrush::tables {\n${body}}  // namespace velmora::rdp::ncrush::tables\n")
# Only changed tables touch the header, so configuring again rebuilds nothing.
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
