// Handing local files to the desktop.
#pragma once

#include <string>

namespace velmora::file_open_util {

// Opens an existing file with its default application, without waiting for
// it. No application picker exists here: `with_picker` only changes the
// error text ("open_path fallback: ..." instead of "open_path: ...").
void open_local_file(const std::string& path, bool with_picker);

// Shows the folder that holds the file. Errors: "reveal_item_in_dir: ...".
void reveal_local_file(const std::string& path);

}  // namespace velmora::file_open_util
