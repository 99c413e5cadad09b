// kelvara-cli with the fake tool added to the table before it starts: the program is the
// same as the one users run otherwise.
#include "Commands.hpp"
#include "FakeTool.hpp"

int main(int argc, char** argv) {
    kelvara::test::fakeTool();
    return kelvara::cli::run(argc, argv);
}
