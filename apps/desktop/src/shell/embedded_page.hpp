#pragma once
// The page compiled into a program by the embed step (halvex_embed_page in CMake): the program that
// embeds a folder defines this function in a generated source file.

#include "shell/context.hpp"

namespace halvex_desktop::shell {

EmbeddedPage embedded_page();

}  // namespace halvex_desktop::shell
