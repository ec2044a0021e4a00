// Read-only inspection of a node's data directory: one finding per check, in
// a fixed order. Nothing is written, no lock is taken and no process is
// started, so it is safe beside a running node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "types/network.h"
#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

enum class FindingLevel : std::uint8_t { Ok, Note, Warn, Fail };

struct Finding {
    FindingLevel level = FindingLevel::Ok;
    const char* check = "";
    std::string detail;

    friend bool operator==(const Finding& a, const Finding& b) {
        return a.level == b.level && std::string_view(a.check) == b.check && a.detail == b.detail;
    }
};

struct Report {
    std::string network;
    std::string datadir;
    std::string pinned_genesis;
    std::vector<Finding> findings;
};

// "ok", "note", "warn", "fail".
const char* json_word(FindingLevel level);
// The six-column label of the text report.
const char* text_label(FindingLevel level);

// Fails only when the pinned genesis cannot be computed; everything found in
// the directory is a finding.
types::Result<Report, Error> doctor(types::NetworkId network, const std::filesystem::path& datadir);

// The report's text or JSON form.
std::string report_text(const Report& report);
std::string report_json(const Report& report);

// Exit status 1 when a finding failed, else 0.
types::Result<std::uint8_t, Error> run_doctor(types::NetworkId network, const std::filesystem::path& datadir, bool json,
                                              std::ostream& out);

}  // namespace vevozev
