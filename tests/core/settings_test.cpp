// The preference files: reading each kind from the texts a person or a
// crash may leave, the environment overrides, and the bytes every write
// leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/app/settings.h"
#include "storage/temp_dir.h"

namespace {

using namespace core::app;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
namespace fs = std::filesystem;

// An environment of the test's own.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The map is moved into the closure, so the lookup owns its variables and stays usable after
    // env_of returns. A name that was not given yields nullopt, which keeps an unset variable
    // apart from one set to blank text.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A file's content, or none for a missing file.
void put(const fs::path& dir, const char* name, const std::optional<std::string>& content) {
    // Writing nothing for nullopt keeps a missing file distinct from an empty one. With a fallback
    // of true, the first loads as true and the second as false.
    if (content) write_text(dir / name, *content);
}

// The fallback decides when the file is missing. Readable text is trimmed and compared with regard
// to case, so " 1 \n" and "true" turn a flag on while "True" and "on" leave it off.
TEST(Settings, FlagsAndWords) {
    const struct {
        std::optional<std::string> content;
        bool fallback;
        bool flag;
    } flags[] = {
        {std::nullopt, true, true},   // missing: the default
        {std::nullopt, false, false}, {"", true, false},            // readable: never the default
        {"0", true, false},           {" 1 \n", false, true}, {"1", false, true},    {"yes", false, true},
        {"true", false, true},        {"True", false, false}, {"YES", false, false}, {"on", false, false},
    };
    // Each row gets its own directory, so a file left by an earlier row can't decide the result of
    // a row whose file is missing.
    for (const auto& c : flags) {
        TempDir d;
        put(d.path(), "reward_sound", c.content);
        EXPECT_EQ(load_flag(d.path(), "reward_sound", c.fallback), c.flag) << c.content.value_or("(missing)");
    }
    TempDir leftover;
    write_text(leftover / "reward_sound.tmp", "0");  // an unfinished write is not the setting
    // The fallback is true here because reading the leftover "0" would give false, so the two
    // outcomes can be told apart.
    EXPECT_TRUE(load_flag(leftover.path(), "reward_sound", true));
    TempDir not_utf8;
    // The byte 0xff can't occur in UTF-8, so the leading "1" must not be enough to turn the flag
    // on.
    write_text(not_utf8 / "prune", "1\xff");
    EXPECT_FALSE(load_flag(not_utf8.path(), "prune", false));

    const struct {
        std::optional<std::string> content;
        AutoLock choice;
    } words[] = {
        {std::nullopt, AutoLock::Leave}, {"15\n", AutoLock::Fifteen}, {"5", AutoLock::Five},
        {"60", AutoLock::Sixty},         {"never", AutoLock::Never},  {"30", AutoLock::Leave},
        {"Never", AutoLock::Leave},      {"leave", AutoLock::Leave},
    };
    // A number that is not one of the choices, such as "30", is not rounded to a neighbour. It
    // gives Leave, the same as a missing file.
    for (const auto& c : words) {
        TempDir d;
        put(d.path(), "auto_lock", c.content);
        EXPECT_EQ(load_auto_lock(d.path()), c.choice) << c.content.value_or("(missing)");
    }
}

// For threads and proxy alike, a usable environment value wins, then the file, then the built-in
// default. An unusable value falls through to the next source instead of failing the load.
TEST(Settings, DecimalsAndTheEnvironment) {
    const EnvLookup none = env_of({});
    const struct {
        std::optional<std::string> file;
        std::optional<std::string> env;
        std::size_t threads;
    } threads[] = {
        {std::nullopt, std::nullopt, 7},  // hardware 8, minus one
        {"0", std::nullopt, 7},
        {"+4", std::nullopt, 4},
        {" 4\n", std::nullopt, 4},
        {"100", std::nullopt, 64},
        {"-2", std::nullopt, 7},
        {"+", std::nullopt, 7},
        {"18446744073709551616", std::nullopt, 7},  // past 64 bits
        {"2", "3", 3},                               // the file is not consulted
        {"2", "200", 64},
        {"2", "0", 2},                               // 0 is refused: the file's value
        {std::nullopt, "0", 7},
        {"2", "+5", 5},
        {"2", "five", 2},
    };
    // Too large a count is clamped while an unusable one is dropped: "100" becomes 64, but "-2"
    // falls back to 8 - 1 = 7. With "2" in the file, a variable of "200" gives 64 and a variable
    // of "0" gives 2.
    for (const auto& c : threads) {
        TempDir d;
        put(d.path(), "mining_threads", c.file);
        std::map<std::string, std::string> vars;
        if (c.env) vars["CV_MINING_THREADS"] = *c.env;
        EXPECT_EQ(load_mining_threads(d.path(), env_of(vars), 8), c.threads)
            << c.file.value_or("(missing)") << " / " << c.env.value_or("(unset)");
    }
    TempDir single;
    EXPECT_EQ(load_mining_threads(single.path(), none, 1), 1u);  // one hardware thread still mines
    // The standard library may report 0 hardware threads when the count is unknown, so taking one
    // away must still end at 1.
    EXPECT_EQ(load_mining_threads(single.path(), none, 0), 1u);

    // The accepted range is 1 to 10000, and a value outside it is replaced by the default of 10,
    // not clamped as thread counts are: "10001" gives 10, not 10000.
    const struct {
        std::optional<std::string> file;
        std::uint64_t threshold;
    } confirmations[] = {
        {std::nullopt, 10}, {"0", 10},   {"1", 1}, {"10000", 10000}, {"10001", 10},
        {"abc", 10},        {"+7\n", 7}, {"", 10}, {" 25\n", 25},
    };
    for (const auto& c : confirmations) {
        TempDir d;
        put(d.path(), "till-confirmations", c.file);
        EXPECT_EQ(load_till_confirmations(d.path()), c.threshold) << c.file.value_or("(missing)");
    }

    const struct {
        std::optional<std::string> file;
        std::optional<std::string> env;
        std::string proxy;
    } proxies[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:9050"},
        {"  \n", std::nullopt, "127.0.0.1:9050"},
        {" off \n", std::nullopt, "off"},
        {"10.0.0.1:9050", " \t", "10.0.0.1:9050"},  // a blank variable is ignored
        {"10.0.0.1:9050", " 127.0.0.1:9150 ", " 127.0.0.1:9150 "},  // used as given
    };
    // Text from the file is trimmed, so " off \n" gives "off", while a variable that isn't blank
    // keeps its surrounding spaces.
    for (const auto& c : proxies) {
        TempDir d;
        put(d.path(), "socks_proxy", c.file);
        std::map<std::string, std::string> vars;
        if (c.env) vars["CORVANTIS_PROXY"] = *c.env;
        EXPECT_EQ(load_proxy_text(d.path(), env_of(vars)), c.proxy) << c.file.value_or("(missing)");
    }
}

TEST(Settings, ReadingChangesNoFile) {
    TempDir d;
    // None of these three texts is taken as it stands: the flag reads as off, and the other two
    // give way to defaults. A loader that wrote its corrected value back would be noticed below.
    write_text(d / "prune", "True");
    write_text(d / "mining_threads", "-2");
    write_text(d / "socks_proxy", " ");
    const EnvLookup none = env_of({});
    (void)load_flag(d.path(), "prune", false);
    (void)load_flag(d.path(), "upnp", false);
    (void)load_mining_threads(d.path(), none, 4);
    (void)load_proxy_text(d.path(), none);
    (void)load_auto_lock(d.path());
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(d.path())) files += e.exists() ? 1u : 0u;
    // The count stays at three although upnp and auto_lock were also loaded, so looking up a
    // missing setting creates neither the file nor a temporary one.
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(read_text(d / "prune"), "True");
    EXPECT_EQ(read_text(d / "socks_proxy"), " ");
}

TEST(Settings, WritesGoThroughATemporaryFileAndARename) {
    TempDir d;
    save_flag(d.path(), "prune", true);
    EXPECT_EQ(read_text(d / "prune"), "1");
    save_flag(d.path(), "prune", false);
    EXPECT_EQ(read_text(d / "prune"), "0");
    EXPECT_FALSE(fs::exists(d / "prune.tmp"));

    // Durable: the directory is made first; the bytes carry no line end.
    const fs::path nested = d / "made" / "here";
    // Neither directory level exists yet, so the write has to create both before it can place the
    // file.
    ASSERT_TRUE(write_setting(nested, "auto_lock", auto_lock_word(AutoLock::Fifteen), Durability::Durable));
    EXPECT_EQ(read_text(nested / "auto_lock"), "15");
    // The word that was written has to be one the loader recognises: Fifteen is stored as "15" and
    // read back as Fifteen.
    EXPECT_EQ(load_auto_lock(nested), AutoLock::Fifteen);

    // A write that fails before the rename leaves the old value whole.
    storage::FileSeam fail_rename{
        [](storage::FileStep step, const fs::path&) { return step == storage::FileStep::Rename ? EIO : 0; }};
    // The seam returns an error for the rename step alone and 0 for the others, so the new "0"
    // fails only at the point where it would replace this "1".
    write_text(d / "reward_sound", "1");
    EXPECT_FALSE(write_setting(d.path(), "reward_sound", "0", Durability::Durable, fail_rename));
    EXPECT_EQ(read_text(d / "reward_sound"), "1");
    save_flag(d.path(), "reward_sound", false, fail_rename);  // logged, not thrown
    EXPECT_TRUE(load_flag(d.path(), "reward_sound", true));

    // A directory where the file should be: the write fails, the rest stands.
    fs::create_directory(d / "upnp");
    // A file can't be renamed over a directory. save_flag gives the caller no result to check, so
    // the test looks at what remains on disk.
    save_flag(d.path(), "upnp", true);
    EXPECT_TRUE(fs::is_directory(d / "upnp"));

    // The proxy: trimmed when written, deleted when empty.
    save_proxy_text(d.path(), "  10.0.0.2:9050 \n");
    EXPECT_EQ(read_text(d / "socks_proxy"), "10.0.0.2:9050");
    // Blank text removes the file instead of storing an empty one, and the next load returns the
    // default address. Going without a proxy is a different setting, stored as the word "off".
    save_proxy_text(d.path(), " \t");
    EXPECT_FALSE(fs::exists(d / "socks_proxy"));
    EXPECT_FALSE(fs::exists(d / "socks_proxy.tmp"));
    EXPECT_EQ(load_proxy_text(d.path(), env_of({})), "127.0.0.1:9050");
}

}  // namespace
