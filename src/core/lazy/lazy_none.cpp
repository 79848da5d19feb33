// Builds without loading on first use: the libraries are linked as usual.
#include "core/lazy/preload.hpp"

void velmora::lazy::preload_http() noexcept {}
