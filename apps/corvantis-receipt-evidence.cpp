// The receipt evidence verifier. Everything but the process boundary lives in
// the receipt_evidence library, where the tests run it in-process.
#include <iostream>
#include <string>
#include <vector>

#include "receipt_evidence/evidence.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return receipt_evidence::main(args, std::cout, std::cerr);
}
