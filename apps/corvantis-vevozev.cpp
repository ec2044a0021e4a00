// The operator toolkit. Everything but the process boundary lives in the
// vevozev library, where the tests run it in-process.
#include <iostream>
#include <string>
#include <vector>

#include "vevozev/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return vevozev::main(args, std::cout, std::cerr);
}
