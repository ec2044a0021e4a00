#include "vevozev/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vevozev {
namespace {

namespace fs = std::filesystem;

class WriteNewFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("vevozev-files-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::span<const std::uint8_t> bytes(std::string_view s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    fs::path dir_;
};

TEST_F(WriteNewFileTest, WritesANewFile) {
    const fs::path p = dir_ / "unit.service";
    ASSERT_TRUE(write_new_file(p, bytes("[Unit]\n")));
    EXPECT_EQ(read(p), "[Unit]\n");
}

TEST_F(WriteNewFileTest, NeverReplacesAnything) {
    const fs::path p = dir_ / "taken";
    { std::ofstream(p) << "keep"; }
    auto r = write_new_file(p, bytes("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, p.string() + " already exists or cannot be created; nothing was overwritten");
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_EQ(r.error().causes[0], "File exists (os error 17)");
    EXPECT_EQ(read(p), "keep");

    // A dangling link is something too.
    const fs::path link = dir_ / "link";
    fs::create_symlink(dir_ / "nowhere", link);
    EXPECT_FALSE(write_new_file(link, bytes("x")));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST(WriteNewFileRefusalTest, PathRules) {
    struct Case {
        const char* path;
        const char* message;  // null: the rule lets it through (it fails later or not at all)
    };
    const Case cases[] = {
        {"../unit.service", "refusing a path that climbs out with '..'"},
        {"a/../../b", "refusing a path that climbs out with '..'"},
        {"/etc", "refusing to write into /etc. Write the file somewhere you own, read it, then copy it into place yourself."},
        {"/etc/x.service",
         "refusing to write into /etc/x.service. Write the file somewhere you own, read it, then copy it into place "
         "yourself."},
        {"/var/lib/systemd/u",
         "refusing to write into /var/lib/systemd/u. Write the file somewhere you own, read it, then copy it into "
         "place yourself."},
        {"/etcetera/x", nullptr},
        {"/var/lib/other/x", nullptr},
        // An absolute path is not examined for "..".
        {"/nonexistent-dir/../x", nullptr},
    };
    for (const Case& c : cases) {
        // The paths let through must not create anything on this machine.
        if (c.message == nullptr && fs::exists(fs::path(c.path).parent_path())) continue;
        auto r = write_new_file(c.path, {});
        if (c.message != nullptr) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message, c.message) << c.path;
        } else if (!r) {
            EXPECT_NE(r.error().message.find("already exists or cannot be created"), std::string::npos) << c.path;
        }
    }
}

TEST(ShortTextTest, CutsAtTwelveBytes) {
    EXPECT_EQ(short_text("0123456789ab"), "0123456789ab");
    EXPECT_EQ(short_text(std::string(64, 'f')), std::string(12, 'f') + "\xE2\x80\xA6");
    // "é" (two bytes) spanning bytes 12 and 13 is not split.
    EXPECT_EQ(short_text("01234567890\xC3\xA9z"), "01234567890\xE2\x80\xA6");
}

TEST(HumanBytesTest, Units) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {1048576, "1.0 MB"},       {1073741824, "1.0 GB"},
        {1099511627776, "1024.0 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

TEST(PathTextTest, InvalidBytesBecomeReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/a\xFFz", "/tmp/a\xEF\xBF\xBDz"},
        {"/tmp/\xC3\xA9", "/tmp/\xC3\xA9"},
        // A character cut short is one invalid sequence, however many bytes it kept.
        {"/tmp/a\xE2\x82z", "/tmp/a\xEF\xBF\xBDz"},
        {"/tmp/a\xF0\x9F\x98", "/tmp/a\xEF\xBF\xBD"},
        {"/tmp/a\xF0\x9F\x98\xFF", "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Bytes that can never begin or continue a character here stand alone.
        {"/tmp/\xE0\x80z", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"/tmp/\x80\x80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [raw, text] : cases) EXPECT_EQ(path_text(raw), text);
}

}  // namespace
}  // namespace vevozev
