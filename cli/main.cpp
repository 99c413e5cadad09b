/*
 * Tunes the allocator before any command runs, then returns the command's exit code.
 */
#include "Allocator.hpp"
#include "Commands.hpp"

int main(int argc, char** argv) {
    kelvara::tuneAllocator();
    return kelvara::cli::run(argc, argv);
}
