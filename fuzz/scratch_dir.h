// A private directory for harnesses whose reader takes a path: made once
// per process under TMPDIR (or /tmp), removed when the process exits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fuzz {

inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe) read before any thread starts
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cv-fuzz-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) std::abort();
        std::filesystem::path made(buf.data());
        static const std::filesystem::path kept = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return made;
    }();
    return dir;
}

// The input as the whole content of `name` in the scratch directory.
inline std::filesystem::path put_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const auto path = scratch_dir() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path;
}

}  // namespace fuzz
