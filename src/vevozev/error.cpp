/*
 * Joins an error's message and its causes into one line.
 */
#include "vevozev/error.h"

namespace vevozev {

std::string Error::chain() const {
    std::string out = message;
    for (const auto& c : causes) {
        out += ": ";
        out += c;
    }
    return out;
}

}  // namespace vevozev
