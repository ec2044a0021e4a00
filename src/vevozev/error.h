// The toolkit's error: a message and the chain of causes under it, shown on
// one line as "message: cause: cause".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vevozev {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    static Error of(std::string message) { return Error{std::move(message), {}}; }
    Error& caused_by(std::string cause) {
        causes.push_back(std::move(cause));
        return *this;
    }

    // The message and every cause, each introduced by ": ".
    std::string chain() const;

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vevozev
