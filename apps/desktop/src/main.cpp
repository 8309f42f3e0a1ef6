// halvex-desktop: the entry words only; the installer base is the build's and nothing else.
#include "entry.hpp"

int main(int argc, char** argv) { return halvex_desktop::main(argc, argv); }
