#include "codec/json/error.h"

namespace codec::json {

std::string Error::message() const {
    if (line == 0) return text;
    return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace codec::json
