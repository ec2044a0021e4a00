// The merchant till. Everything but the process boundary lives in the till
// library, where the tests run it in-process.
#include <iostream>
#include <string>
#include <vector>

#include "till/till.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return till::main(args, std::cout, std::cerr);
}
