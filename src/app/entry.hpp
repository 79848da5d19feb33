// The process entry: builds the desktop shell and hands it the main thread.
#pragma once

namespace velmora {

[[noreturn]] void run(int argc, char** argv);

}  // namespace velmora
