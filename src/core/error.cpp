/*
 * Builds an error's text from a fixed phrase for its kind with the detail appended as is.
 */
#include "core/error.h"

namespace core {

std::string UiError::message() const {
    switch (kind) {
        case UiErrorKind::FontMissing: return "could not load the font " + detail;
        case UiErrorKind::NoDisplay: return "the GUI cannot run: " + detail;
        case UiErrorKind::WindowFailed: return "could not open the main window: " + detail;
        case UiErrorKind::ImageWriteFailed: return "could not write the screenshot " + detail;
        case UiErrorKind::BadArguments: return "bad arguments: " + detail;
    }
    // Reached only when kind holds a value outside the enumerators.
    return "unknown desktop error";
}

}  // namespace core
