// Entry stubs of the libraries loaded on first use (lazy_library.hpp). Each
// stub carries the library function's own name, so callers and headers stay as
// they are; its first call binds it through velmora_lazy_bind and every later
// call is one indirect jump. A function of these libraries that the tree starts
// to use needs its line here, or the link fails naming it.
#include "core/lazy/lazy_library.hpp"

#if defined(__x86_64__) && defined(__ELF__)

// Saves the argument registers (and %al, the vector count of a variadic
// call), binds the symbol in %r11, and jumps to the function with the
// caller's arguments and return address as they were.
asm(R"(
    .pushsection .text
    .p2align 4
    .globl velmora_lazy_resolve
    .hidden velmora_lazy_resolve
    .type velmora_lazy_resolve,@function
velmora_lazy_resolve:
    push %rbp
    mov %rsp, %rbp
    sub $192, %rsp
    mov %rdi, 0(%rsp)
    mov %rsi, 8(%rsp)
    mov %rdx, 16(%rsp)
    mov %rcx, 24(%rsp)
    mov %r8, 32(%rsp)
    mov %r9, 40(%rsp)
    mov %rax, 48(%rsp)
    movdqu %xmm0, 64(%rsp)
    movdqu %xmm1, 80(%rsp)
    movdqu %xmm2, 96(%rsp)
    movdqu %xmm3, 112(%rsp)
    movdqu %xmm4, 128(%rsp)
    movdqu %xmm5, 144(%rsp)
    movdqu %xmm6, 160(%rsp)
    movdqu %xmm7, 176(%rsp)
    mov %r11, %rdi
    call velmora_lazy_bind
    mov %rax, %r11
    mov 0(%rsp), %rdi
    mov 8(%rsp), %rsi
    mov 16(%rsp), %rdx
    mov 24(%rsp), %rcx
    mov 32(%rsp), %r8
    mov 40(%rsp), %r9
    mov 48(%rsp), %rax
    movdqu 64(%rsp), %xmm0
    movdqu 80(%rsp), %xmm1
    movdqu 96(%rsp), %xmm2
    movdqu 112(%rsp), %xmm3
    movdqu 128(%rsp), %xmm4
    movdqu 144(%rsp), %xmm5
    movdqu 160(%rsp), %xmm6
    movdqu 176(%rsp), %xmm7
    leave
    jmp *%r11
    .size velmora_lazy_resolve, .-velmora_lazy_resolve
    .popsection
)");

// A stub and its resolver entry begin with endbr64, a no-op where
// indirect-branch tracking is off, so that calls through pointers and the
// stub's own jump stay allowed where it is on.
#define VELMORA_LAZY(lib, sym)                                                                   \
    asm(".pushsection .text\n"                                                                   \
        ".p2align 3\n"                                                                           \
        ".globl " #sym "\n"                                                                      \
        ".type " #sym ",@function\n" #sym ":\n"                                                  \
        "    endbr64\n"                                                                          \
        "    jmp *velmora_lazy_sym_" #sym "(%rip)\n"                                             \
        ".size " #sym ", .-" #sym "\n"                                                           \
        ".globl velmora_lazy_res_" #sym "\n"                                                     \
        ".hidden velmora_lazy_res_" #sym "\n"                                                    \
        "velmora_lazy_res_" #sym ":\n"                                                           \
        "    endbr64\n"                                                                          \
        "    lea velmora_lazy_sym_" #sym "(%rip), %r11\n"                                        \
        "    jmp velmora_lazy_resolve\n"                                                         \
        ".popsection\n");                                                                        \
    extern "C" {                                                                                 \
    __attribute__((visibility("hidden"))) void velmora_lazy_res_##sym();                         \
    __attribute__((visibility("hidden"), used)) VelmoraLazySymbol velmora_lazy_sym_##sym{        \
        &velmora_lazy_res_##sym, #sym, velmora::lazy::Lib::lib};                                 \
    __attribute__((used, section("velmora_lazy"))) static VelmoraLazySymbol*                     \
        velmora_lazy_at_##sym = &velmora_lazy_sym_##sym;                                         \
    }

// libarchive
VELMORA_LAZY(Archive, archive_entry_filetype)
VELMORA_LAZY(Archive, archive_entry_free)
VELMORA_LAZY(Archive, archive_entry_hardlink)
VELMORA_LAZY(Archive, archive_entry_new)
VELMORA_LAZY(Archive, archive_entry_pathname)
VELMORA_LAZY(Archive, archive_entry_set_filetype)
VELMORA_LAZY(Archive, archive_entry_set_mtime)
VELMORA_LAZY(Archive, archive_entry_set_pathname)
VELMORA_LAZY(Archive, archive_entry_set_perm)
VELMORA_LAZY(Archive, archive_entry_set_size)
VELMORA_LAZY(Archive, archive_error_string)
VELMORA_LAZY(Archive, archive_filter_code)
VELMORA_LAZY(Archive, archive_read_data)
VELMORA_LAZY(Archive, archive_read_free)
VELMORA_LAZY(Archive, archive_read_new)
VELMORA_LAZY(Archive, archive_read_next_header)
VELMORA_LAZY(Archive, archive_read_open_fd)
VELMORA_LAZY(Archive, archive_read_open_filename)
VELMORA_LAZY(Archive, archive_read_open_memory)
VELMORA_LAZY(Archive, archive_read_support_filter_gzip)
VELMORA_LAZY(Archive, archive_read_support_filter_xz)
VELMORA_LAZY(Archive, archive_read_support_format_raw)
VELMORA_LAZY(Archive, archive_read_support_format_tar)
VELMORA_LAZY(Archive, archive_read_support_format_zip)
VELMORA_LAZY(Archive, archive_write_close)
VELMORA_LAZY(Archive, archive_write_data)
VELMORA_LAZY(Archive, archive_write_free)
VELMORA_LAZY(Archive, archive_write_header)
VELMORA_LAZY(Archive, archive_write_new)
VELMORA_LAZY(Archive, archive_write_open_filename)
VELMORA_LAZY(Archive, archive_write_set_format_zip)
VELMORA_LAZY(Archive, archive_write_set_options)

// libatspi
VELMORA_LAZY(Atspi, atspi_accessible_get_action_iface)
VELMORA_LAZY(Atspi, atspi_accessible_get_application)
VELMORA_LAZY(Atspi, atspi_accessible_get_attributes)
VELMORA_LAZY(Atspi, atspi_accessible_get_child_at_index)
VELMORA_LAZY(Atspi, atspi_accessible_get_child_count)
VELMORA_LAZY(Atspi, atspi_accessible_get_component_iface)
VELMORA_LAZY(Atspi, atspi_accessible_get_description)
VELMORA_LAZY(Atspi, atspi_accessible_get_editable_text_iface)
VELMORA_LAZY(Atspi, atspi_accessible_get_localized_role_name)
VELMORA_LAZY(Atspi, atspi_accessible_get_name)
VELMORA_LAZY(Atspi, atspi_accessible_get_parent)
VELMORA_LAZY(Atspi, atspi_accessible_get_process_id)
VELMORA_LAZY(Atspi, atspi_accessible_get_relation_set)
VELMORA_LAZY(Atspi, atspi_accessible_get_role)
VELMORA_LAZY(Atspi, atspi_accessible_get_state_set)
VELMORA_LAZY(Atspi, atspi_accessible_get_text_iface)
VELMORA_LAZY(Atspi, atspi_action_do_action)
VELMORA_LAZY(Atspi, atspi_action_get_action_name)
VELMORA_LAZY(Atspi, atspi_action_get_n_actions)
VELMORA_LAZY(Atspi, atspi_component_get_accessible_at_point)
VELMORA_LAZY(Atspi, atspi_component_get_extents)
VELMORA_LAZY(Atspi, atspi_component_grab_focus)
VELMORA_LAZY(Atspi, atspi_editable_text_set_text_contents)
VELMORA_LAZY(Atspi, atspi_get_desktop)
VELMORA_LAZY(Atspi, atspi_init)
VELMORA_LAZY(Atspi, atspi_relation_get_n_targets)
VELMORA_LAZY(Atspi, atspi_relation_get_relation_type)
VELMORA_LAZY(Atspi, atspi_relation_get_target)
VELMORA_LAZY(Atspi, atspi_role_get_name)
VELMORA_LAZY(Atspi, atspi_set_timeout)
VELMORA_LAZY(Atspi, atspi_state_set_contains)
VELMORA_LAZY(Atspi, atspi_state_set_get_states)
VELMORA_LAZY(Atspi, atspi_text_get_text)

// libcurl
VELMORA_LAZY(Curl, curl_easy_cleanup)
VELMORA_LAZY(Curl, curl_easy_getinfo)
VELMORA_LAZY(Curl, curl_easy_init)
VELMORA_LAZY(Curl, curl_easy_pause)
VELMORA_LAZY(Curl, curl_easy_perform)
VELMORA_LAZY(Curl, curl_easy_setopt)
VELMORA_LAZY(Curl, curl_easy_strerror)
VELMORA_LAZY(Curl, curl_free)
VELMORA_LAZY(Curl, curl_global_init)
VELMORA_LAZY(Curl, curl_multi_add_handle)
VELMORA_LAZY(Curl, curl_multi_cleanup)
VELMORA_LAZY(Curl, curl_multi_info_read)
VELMORA_LAZY(Curl, curl_multi_init)
VELMORA_LAZY(Curl, curl_multi_perform)
VELMORA_LAZY(Curl, curl_multi_poll)
VELMORA_LAZY(Curl, curl_multi_remove_handle)
VELMORA_LAZY(Curl, curl_multi_wakeup)
VELMORA_LAZY(Curl, curl_share_init)
VELMORA_LAZY(Curl, curl_share_setopt)
VELMORA_LAZY(Curl, curl_slist_append)
VELMORA_LAZY(Curl, curl_slist_free_all)
VELMORA_LAZY(Curl, curl_url)
VELMORA_LAZY(Curl, curl_url_cleanup)
VELMORA_LAZY(Curl, curl_url_get)
VELMORA_LAZY(Curl, curl_url_set)
VELMORA_LAZY(Curl, curl_url_strerror)

// libdbus-1
VELMORA_LAZY(Dbus, dbus_bus_get_private)
VELMORA_LAZY(Dbus, dbus_bus_register)
VELMORA_LAZY(Dbus, dbus_connection_close)
VELMORA_LAZY(Dbus, dbus_connection_open_private)
VELMORA_LAZY(Dbus, dbus_connection_send_with_reply_and_block)
VELMORA_LAZY(Dbus, dbus_connection_set_exit_on_disconnect)
VELMORA_LAZY(Dbus, dbus_connection_unref)
VELMORA_LAZY(Dbus, dbus_error_free)
VELMORA_LAZY(Dbus, dbus_error_init)
VELMORA_LAZY(Dbus, dbus_message_get_args)
VELMORA_LAZY(Dbus, dbus_message_new_method_call)
VELMORA_LAZY(Dbus, dbus_message_unref)

// libglib-2.0
VELMORA_LAZY(Glib, g_array_free)
VELMORA_LAZY(Glib, g_error_free)
VELMORA_LAZY(Glib, g_free)
VELMORA_LAZY(Glib, g_hash_table_lookup)
VELMORA_LAZY(Glib, g_hash_table_unref)
VELMORA_LAZY(Glib, g_main_context_iteration)

// libgobject-2.0
VELMORA_LAZY(Gobject, g_object_ref)
VELMORA_LAZY(Gobject, g_object_unref)

// libXtst
VELMORA_LAZY(Xtst, XTestFakeButtonEvent)
VELMORA_LAZY(Xtst, XTestFakeKeyEvent)
VELMORA_LAZY(Xtst, XTestFakeMotionEvent)
VELMORA_LAZY(Xtst, XTestQueryExtension)

// libasound
VELMORA_LAZY(Alsa, snd_pcm_close)
VELMORA_LAZY(Alsa, snd_pcm_drain)
VELMORA_LAZY(Alsa, snd_pcm_open)
VELMORA_LAZY(Alsa, snd_pcm_recover)
VELMORA_LAZY(Alsa, snd_pcm_set_params)
VELMORA_LAZY(Alsa, snd_pcm_writei)
VELMORA_LAZY(Alsa, snd_strerror)

// libopenh264
VELMORA_LAZY(OpenH264, WelsCreateDecoder)
VELMORA_LAZY(OpenH264, WelsCreateSVCEncoder)
VELMORA_LAZY(OpenH264, WelsDestroyDecoder)
VELMORA_LAZY(OpenH264, WelsDestroySVCEncoder)

// libzip
VELMORA_LAZY(Zip, zip_close)
VELMORA_LAZY(Zip, zip_discard)
VELMORA_LAZY(Zip, zip_error_fini)
VELMORA_LAZY(Zip, zip_error_init)
VELMORA_LAZY(Zip, zip_error_init_with_code)
VELMORA_LAZY(Zip, zip_error_strerror)
VELMORA_LAZY(Zip, zip_fclose)
VELMORA_LAZY(Zip, zip_file_add)
VELMORA_LAZY(Zip, zip_file_get_error)
VELMORA_LAZY(Zip, zip_fopen)
VELMORA_LAZY(Zip, zip_fopen_index)
VELMORA_LAZY(Zip, zip_fread)
VELMORA_LAZY(Zip, zip_get_error)
VELMORA_LAZY(Zip, zip_get_name)
VELMORA_LAZY(Zip, zip_get_num_entries)
VELMORA_LAZY(Zip, zip_name_locate)
VELMORA_LAZY(Zip, zip_open)
VELMORA_LAZY(Zip, zip_open_from_source)
VELMORA_LAZY(Zip, zip_source_buffer)
VELMORA_LAZY(Zip, zip_source_buffer_create)
VELMORA_LAZY(Zip, zip_source_close)
VELMORA_LAZY(Zip, zip_source_error)
VELMORA_LAZY(Zip, zip_source_free)
VELMORA_LAZY(Zip, zip_source_keep)
VELMORA_LAZY(Zip, zip_source_open)
VELMORA_LAZY(Zip, zip_source_read)
VELMORA_LAZY(Zip, zip_source_seek)
VELMORA_LAZY(Zip, zip_source_tell)
VELMORA_LAZY(Zip, zip_source_zip)
VELMORA_LAZY(Zip, zip_stat_index)
VELMORA_LAZY(Zip, zip_strerror)

// libxlsxwriter
VELMORA_LAZY(XlsxWriter, format_set_bg_color)
VELMORA_LAZY(XlsxWriter, format_set_bold)
VELMORA_LAZY(XlsxWriter, format_set_font_color)
VELMORA_LAZY(XlsxWriter, format_set_num_format)
VELMORA_LAZY(XlsxWriter, lxw_strerror)
VELMORA_LAZY(XlsxWriter, lxw_workbook_free)
VELMORA_LAZY(XlsxWriter, workbook_add_format)
VELMORA_LAZY(XlsxWriter, workbook_add_worksheet)
VELMORA_LAZY(XlsxWriter, workbook_close)
VELMORA_LAZY(XlsxWriter, workbook_new)
VELMORA_LAZY(XlsxWriter, workbook_validate_sheet_name)
VELMORA_LAZY(XlsxWriter, worksheet_conditional_format_range)
VELMORA_LAZY(XlsxWriter, worksheet_freeze_panes)
VELMORA_LAZY(XlsxWriter, worksheet_set_column)
VELMORA_LAZY(XlsxWriter, worksheet_write_blank)
VELMORA_LAZY(XlsxWriter, worksheet_write_boolean)
VELMORA_LAZY(XlsxWriter, worksheet_write_number)
VELMORA_LAZY(XlsxWriter, worksheet_write_string)

// libfreexl
VELMORA_LAZY(FreeXl, freexl_close)
VELMORA_LAZY(FreeXl, freexl_get_cell_value)
VELMORA_LAZY(FreeXl, freexl_get_info)
VELMORA_LAZY(FreeXl, freexl_get_worksheet_name)
VELMORA_LAZY(FreeXl, freexl_open)
VELMORA_LAZY(FreeXl, freexl_select_active_worksheet)
VELMORA_LAZY(FreeXl, freexl_worksheet_dimensions)

// libpoppler-cpp
// poppler::page_renderer::set_render_hint(poppler::page_renderer::render_hint, bool)
VELMORA_LAZY(PopplerCpp, _ZN7poppler13page_renderer15set_render_hintENS0_11render_hintEb)
// poppler::page_renderer::set_image_format(poppler::image::format_enum)
VELMORA_LAZY(PopplerCpp, _ZN7poppler13page_renderer16set_image_formatENS_5image11format_enumE)
// poppler::page_renderer::page_renderer()
VELMORA_LAZY(PopplerCpp, _ZN7poppler13page_rendererC1Ev)
// poppler::page_renderer::~page_renderer()
VELMORA_LAZY(PopplerCpp, _ZN7poppler13page_rendererD1Ev)
// poppler::set_debug_error_function(void (*)(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, void*), void*)
VELMORA_LAZY(PopplerCpp, _ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPvES8_)
// poppler::page::~page()
VELMORA_LAZY(PopplerCpp, _ZN7poppler4pageD1Ev)
// poppler::image::~image()
VELMORA_LAZY(PopplerCpp, _ZN7poppler5imageD1Ev)
// poppler::ustring::~ustring()
VELMORA_LAZY(PopplerCpp, _ZN7poppler7ustringD1Ev)
// poppler::document::load_from_file(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)
VELMORA_LAZY(PopplerCpp, _ZN7poppler8document14load_from_fileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_S8_)
// poppler::document::load_from_raw_data(char const*, int, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&)
VELMORA_LAZY(PopplerCpp, _ZN7poppler8document18load_from_raw_dataEPKciRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_)
// poppler::document::~document()
VELMORA_LAZY(PopplerCpp, _ZN7poppler8documentD1Ev)
// poppler::page_renderer::render_page(poppler::page const*, double, double, int, int, int, int, poppler::rotation_enum) const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler13page_renderer11render_pageEPKNS_4pageEddiiiiNS_13rotation_enumE)
// poppler::page::orientation() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler4page11orientationEv)
// poppler::page::text(poppler::rectangle<double> const&, poppler::page::text_layout_enum) const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler4page4textERKNS_9rectangleIdEENS0_16text_layout_enumE)
// poppler::page::page_rect(poppler::page_box_enum) const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler4page9page_rectENS_13page_box_enumE)
// poppler::image::const_data() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler5image10const_dataEv)
// poppler::image::bytes_per_row() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler5image13bytes_per_rowEv)
// poppler::image::width() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler5image5widthEv)
// poppler::image::format() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler5image6formatEv)
// poppler::image::height() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler5image6heightEv)
// poppler::image::is_valid() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler5image8is_validEv)
// poppler::ustring::to_utf8() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler7ustring7to_utf8Ev)
// poppler::document::create_page(int) const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler8document11create_pageEi)
// poppler::document::pages() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler8document5pagesEv)
// poppler::document::is_locked() const
VELMORA_LAZY(PopplerCpp, _ZNK7poppler8document9is_lockedEv)

// libpng16
VELMORA_LAZY(Png, png_create_info_struct)
VELMORA_LAZY(Png, png_create_read_struct)
VELMORA_LAZY(Png, png_create_write_struct)
VELMORA_LAZY(Png, png_destroy_read_struct)
VELMORA_LAZY(Png, png_destroy_write_struct)
VELMORA_LAZY(Png, png_error)
VELMORA_LAZY(Png, png_get_bit_depth)
VELMORA_LAZY(Png, png_get_color_type)
VELMORA_LAZY(Png, png_get_error_ptr)
VELMORA_LAZY(Png, png_get_image_height)
VELMORA_LAZY(Png, png_get_image_width)
VELMORA_LAZY(Png, png_get_io_ptr)
VELMORA_LAZY(Png, png_get_rowbytes)
VELMORA_LAZY(Png, png_get_valid)
VELMORA_LAZY(Png, png_image_begin_read_from_memory)
VELMORA_LAZY(Png, png_image_finish_read)
VELMORA_LAZY(Png, png_image_free)
VELMORA_LAZY(Png, png_longjmp)
VELMORA_LAZY(Png, png_read_end)
VELMORA_LAZY(Png, png_read_image)
VELMORA_LAZY(Png, png_read_info)
VELMORA_LAZY(Png, png_read_update_info)
VELMORA_LAZY(Png, png_set_IHDR)
VELMORA_LAZY(Png, png_set_bgr)
VELMORA_LAZY(Png, png_set_compression_level)
VELMORA_LAZY(Png, png_set_expand_gray_1_2_4_to_8)
VELMORA_LAZY(Png, png_set_filter)
VELMORA_LAZY(Png, png_set_gray_to_rgb)
VELMORA_LAZY(Png, png_set_interlace_handling)
VELMORA_LAZY(Png, png_set_longjmp_fn)
VELMORA_LAZY(Png, png_set_palette_to_rgb)
VELMORA_LAZY(Png, png_set_read_fn)
VELMORA_LAZY(Png, png_set_strip_16)
VELMORA_LAZY(Png, png_set_strip_alpha)
VELMORA_LAZY(Png, png_set_tRNS_to_alpha)
VELMORA_LAZY(Png, png_set_user_limits)
VELMORA_LAZY(Png, png_set_write_fn)
VELMORA_LAZY(Png, png_write_end)
VELMORA_LAZY(Png, png_write_image)
VELMORA_LAZY(Png, png_write_info)
VELMORA_LAZY(Png, png_write_row)

// libturbojpeg
VELMORA_LAZY(TurboJpeg, tjCompress2)
VELMORA_LAZY(TurboJpeg, tjDecompress2)
VELMORA_LAZY(TurboJpeg, tjDecompressHeader3)
VELMORA_LAZY(TurboJpeg, tjDestroy)
VELMORA_LAZY(TurboJpeg, tjFree)
VELMORA_LAZY(TurboJpeg, tjGetErrorStr2)
VELMORA_LAZY(TurboJpeg, tjInitCompress)
VELMORA_LAZY(TurboJpeg, tjInitDecompress)

// libexpat
VELMORA_LAZY(Expat, XML_ErrorString)
VELMORA_LAZY(Expat, XML_GetCurrentLineNumber)
VELMORA_LAZY(Expat, XML_GetErrorCode)
VELMORA_LAZY(Expat, XML_Parse)
VELMORA_LAZY(Expat, XML_ParserCreate)
VELMORA_LAZY(Expat, XML_ParserFree)
VELMORA_LAZY(Expat, XML_SetCharacterDataHandler)
VELMORA_LAZY(Expat, XML_SetElementHandler)
VELMORA_LAZY(Expat, XML_SetUserData)
VELMORA_LAZY(Expat, XML_StopParser)

// libpcre2-8
VELMORA_LAZY(Pcre2, pcre2_code_free_8)
VELMORA_LAZY(Pcre2, pcre2_compile_8)
VELMORA_LAZY(Pcre2, pcre2_compile_context_create_8)
VELMORA_LAZY(Pcre2, pcre2_compile_context_free_8)
VELMORA_LAZY(Pcre2, pcre2_get_error_message_8)
VELMORA_LAZY(Pcre2, pcre2_get_ovector_count_8)
VELMORA_LAZY(Pcre2, pcre2_get_ovector_pointer_8)
VELMORA_LAZY(Pcre2, pcre2_jit_compile_8)
VELMORA_LAZY(Pcre2, pcre2_match_8)
VELMORA_LAZY(Pcre2, pcre2_match_data_create_from_pattern_8)
VELMORA_LAZY(Pcre2, pcre2_match_data_free_8)
VELMORA_LAZY(Pcre2, pcre2_set_newline_8)
VELMORA_LAZY(Pcre2, pcre2_substring_number_from_name_8)

// libargon2
VELMORA_LAZY(Argon2, argon2_error_message)
VELMORA_LAZY(Argon2, argon2id_hash_raw)

// libX11
VELMORA_LAZY(X11, XChangeKeyboardMapping)
VELMORA_LAZY(X11, XChangeProperty)
VELMORA_LAZY(X11, XCloseDisplay)
VELMORA_LAZY(X11, XCreateSimpleWindow)
VELMORA_LAZY(X11, XDisplayKeycodes)
VELMORA_LAZY(X11, XEventsQueued)
VELMORA_LAZY(X11, XExtendedMaxRequestSize)
VELMORA_LAZY(X11, XFetchName)
VELMORA_LAZY(X11, XFlush)
VELMORA_LAZY(X11, XFree)
VELMORA_LAZY(X11, XGetClassHint)
VELMORA_LAZY(X11, XGetInputFocus)
VELMORA_LAZY(X11, XGetKeyboardMapping)
VELMORA_LAZY(X11, XGetSelectionOwner)
VELMORA_LAZY(X11, XGetWindowAttributes)
VELMORA_LAZY(X11, XGetWindowProperty)
VELMORA_LAZY(X11, XInternAtom)
VELMORA_LAZY(X11, XKeysymToKeycode)
VELMORA_LAZY(X11, XMaxRequestSize)
VELMORA_LAZY(X11, XNextEvent)
VELMORA_LAZY(X11, XOpenDisplay)
VELMORA_LAZY(X11, XPending)
VELMORA_LAZY(X11, XQueryTree)
VELMORA_LAZY(X11, XRaiseWindow)
VELMORA_LAZY(X11, XRefreshKeyboardMapping)
VELMORA_LAZY(X11, XSendEvent)
VELMORA_LAZY(X11, XSetErrorHandler)
VELMORA_LAZY(X11, XSetIOErrorExitHandler)
VELMORA_LAZY(X11, XSetIOErrorHandler)
VELMORA_LAZY(X11, XSetInputFocus)
VELMORA_LAZY(X11, XSetSelectionOwner)
VELMORA_LAZY(X11, XSync)
VELMORA_LAZY(X11, XTranslateCoordinates)
VELMORA_LAZY(X11, XkbKeycodeToKeysym)

// libXfixes
VELMORA_LAZY(Xfixes, XFixesQueryExtension)
VELMORA_LAZY(Xfixes, XFixesSelectSelectionInput)

// libssh
VELMORA_LAZY(Ssh, ssh_blocking_flush)
VELMORA_LAZY(Ssh, ssh_channel_cancel_forward)
VELMORA_LAZY(Ssh, ssh_channel_change_pty_size)
VELMORA_LAZY(Ssh, ssh_channel_close)
VELMORA_LAZY(Ssh, ssh_channel_free)
VELMORA_LAZY(Ssh, ssh_channel_is_closed)
VELMORA_LAZY(Ssh, ssh_channel_is_eof)
VELMORA_LAZY(Ssh, ssh_channel_listen_forward)
VELMORA_LAZY(Ssh, ssh_channel_new)
VELMORA_LAZY(Ssh, ssh_channel_open_forward)
VELMORA_LAZY(Ssh, ssh_channel_open_session)
VELMORA_LAZY(Ssh, ssh_channel_poll)
VELMORA_LAZY(Ssh, ssh_channel_read_timeout)
VELMORA_LAZY(Ssh, ssh_channel_request_exec)
VELMORA_LAZY(Ssh, ssh_channel_request_pty_size)
VELMORA_LAZY(Ssh, ssh_channel_request_shell)
VELMORA_LAZY(Ssh, ssh_channel_request_subsystem)
VELMORA_LAZY(Ssh, ssh_channel_send_eof)
VELMORA_LAZY(Ssh, ssh_channel_window_size)
VELMORA_LAZY(Ssh, ssh_channel_write)
VELMORA_LAZY(Ssh, ssh_clean_pubkey_hash)
VELMORA_LAZY(Ssh, ssh_connect)
VELMORA_LAZY(Ssh, ssh_disconnect)
VELMORA_LAZY(Ssh, ssh_event_add_session)
VELMORA_LAZY(Ssh, ssh_event_dopoll)
VELMORA_LAZY(Ssh, ssh_event_free)
VELMORA_LAZY(Ssh, ssh_event_new)
VELMORA_LAZY(Ssh, ssh_event_remove_session)
VELMORA_LAZY(Ssh, ssh_free)
VELMORA_LAZY(Ssh, ssh_get_disconnect_message)
VELMORA_LAZY(Ssh, ssh_get_error)
VELMORA_LAZY(Ssh, ssh_get_fd)
VELMORA_LAZY(Ssh, ssh_get_publickey_hash)
VELMORA_LAZY(Ssh, ssh_get_server_publickey)
VELMORA_LAZY(Ssh, ssh_get_status)
VELMORA_LAZY(Ssh, ssh_is_blocking)
VELMORA_LAZY(Ssh, ssh_is_connected)
VELMORA_LAZY(Ssh, ssh_key_free)
VELMORA_LAZY(Ssh, ssh_key_type)
VELMORA_LAZY(Ssh, ssh_key_type_from_name)
VELMORA_LAZY(Ssh, ssh_key_type_to_char)
VELMORA_LAZY(Ssh, ssh_message_channel_request_open_destination)
VELMORA_LAZY(Ssh, ssh_message_channel_request_open_destination_port)
VELMORA_LAZY(Ssh, ssh_message_channel_request_open_originator)
VELMORA_LAZY(Ssh, ssh_message_channel_request_open_originator_port)
VELMORA_LAZY(Ssh, ssh_message_channel_request_open_reply_accept)
VELMORA_LAZY(Ssh, ssh_message_subtype)
VELMORA_LAZY(Ssh, ssh_message_type)
VELMORA_LAZY(Ssh, ssh_new)
VELMORA_LAZY(Ssh, ssh_options_set)
VELMORA_LAZY(Ssh, ssh_pki_copy_cert_to_privkey)
VELMORA_LAZY(Ssh, ssh_pki_import_cert_base64)
VELMORA_LAZY(Ssh, ssh_pki_import_privkey_base64)
VELMORA_LAZY(Ssh, ssh_pki_import_pubkey_base64)
VELMORA_LAZY(Ssh, ssh_remove_channel_callbacks)
VELMORA_LAZY(Ssh, ssh_send_ignore)
VELMORA_LAZY(Ssh, ssh_set_agent_socket)
VELMORA_LAZY(Ssh, ssh_set_blocking)
VELMORA_LAZY(Ssh, ssh_set_channel_callbacks)
VELMORA_LAZY(Ssh, ssh_set_message_callback)
VELMORA_LAZY(Ssh, ssh_userauth_agent)
VELMORA_LAZY(Ssh, ssh_userauth_kbdint)
VELMORA_LAZY(Ssh, ssh_userauth_kbdint_getinstruction)
VELMORA_LAZY(Ssh, ssh_userauth_kbdint_getname)
VELMORA_LAZY(Ssh, ssh_userauth_kbdint_getnprompts)
VELMORA_LAZY(Ssh, ssh_userauth_kbdint_getprompt)
VELMORA_LAZY(Ssh, ssh_userauth_kbdint_setanswer)
VELMORA_LAZY(Ssh, ssh_userauth_list)
VELMORA_LAZY(Ssh, ssh_userauth_none)
VELMORA_LAZY(Ssh, ssh_userauth_password)
VELMORA_LAZY(Ssh, ssh_userauth_publickey)

// libgssapi_krb5
VELMORA_LAZY(Gssapi, gss_acquire_cred_with_password)
VELMORA_LAZY(Gssapi, gss_delete_sec_context)
VELMORA_LAZY(Gssapi, gss_display_status)
VELMORA_LAZY(Gssapi, gss_import_name)
VELMORA_LAZY(Gssapi, gss_init_sec_context)
VELMORA_LAZY(Gssapi, gss_release_buffer)
VELMORA_LAZY(Gssapi, gss_release_cred)
VELMORA_LAZY(Gssapi, gss_release_name)
VELMORA_LAZY(Gssapi, gss_set_neg_mechs)
VELMORA_LAZY(Gssapi, gss_unwrap)
VELMORA_LAZY(Gssapi, gss_wrap)

// libssl
VELMORA_LAZY(Ssl, OPENSSL_init_ssl)
VELMORA_LAZY(Ssl, SSL_CTX_ctrl)
VELMORA_LAZY(Ssl, SSL_CTX_free)
VELMORA_LAZY(Ssl, SSL_CTX_get_default_passwd_cb_userdata)
VELMORA_LAZY(Ssl, SSL_CTX_get_ex_data)
VELMORA_LAZY(Ssl, SSL_CTX_get_verify_callback)
VELMORA_LAZY(Ssl, SSL_CTX_new)
VELMORA_LAZY(Ssl, SSL_CTX_set1_cert_store)
VELMORA_LAZY(Ssl, SSL_CTX_set_default_passwd_cb_userdata)
VELMORA_LAZY(Ssl, SSL_CTX_set_default_verify_paths)
VELMORA_LAZY(Ssl, SSL_CTX_set_ex_data)
VELMORA_LAZY(Ssl, SSL_CTX_set_options)
VELMORA_LAZY(Ssl, SSL_CTX_set_security_level)
VELMORA_LAZY(Ssl, SSL_CTX_set_verify)
VELMORA_LAZY(Ssl, SSL_SESSION_free)
VELMORA_LAZY(Ssl, SSL_accept)
VELMORA_LAZY(Ssl, SSL_connect)
VELMORA_LAZY(Ssl, SSL_ctrl)
VELMORA_LAZY(Ssl, SSL_free)
VELMORA_LAZY(Ssl, SSL_get0_param)
VELMORA_LAZY(Ssl, SSL_get1_peer_certificate)
VELMORA_LAZY(Ssl, SSL_get1_session)
VELMORA_LAZY(Ssl, SSL_get_error)
VELMORA_LAZY(Ssl, SSL_get_ex_data)
VELMORA_LAZY(Ssl, SSL_get_ex_data_X509_STORE_CTX_idx)
VELMORA_LAZY(Ssl, SSL_get_peer_cert_chain)
VELMORA_LAZY(Ssl, SSL_get_shutdown)
VELMORA_LAZY(Ssl, SSL_get_verify_mode)
VELMORA_LAZY(Ssl, SSL_new)
VELMORA_LAZY(Ssl, SSL_read)
VELMORA_LAZY(Ssl, SSL_set_bio)
VELMORA_LAZY(Ssl, SSL_set_ex_data)
VELMORA_LAZY(Ssl, SSL_set_session)
VELMORA_LAZY(Ssl, SSL_set_shutdown)
VELMORA_LAZY(Ssl, SSL_set_verify)
VELMORA_LAZY(Ssl, SSL_shutdown)
VELMORA_LAZY(Ssl, SSL_write)
VELMORA_LAZY(Ssl, TLS_client_method)
VELMORA_LAZY(Ssl, TLS_method)
VELMORA_LAZY(Ssl, TLS_server_method)
#endif
