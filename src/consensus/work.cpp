/*
 * Peels off decimal digits lowest first, then reverses them; zero still yields one digit because
 * the loop body runs before its test.
 */
#include "consensus/work.h"

#include <algorithm>

namespace consensus {

std::string work_to_decimal(Work w) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(w % 10)));
        w /= 10;
    } while (w != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace consensus
