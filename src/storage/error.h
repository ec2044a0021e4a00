// Errors of the chain store.
//
// Storage operations hand their errors up without added context: the caller
// (node, daemon, desktop, toolkit) shows the text as it stands, so every text
// here is a complete sentence or a fixed phrase with its values filled in.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace storage {

// An operating-system error, or a stream condition that the standard library
// would report as one (an early end of input, text that is not UTF-8, a
// refusal such as a linked lock file).
struct IoError {
    int os_error = 0;  // errno of the failing call; 0 when `text` says it all
    std::string text;  // replaces the system's text when not empty

    static IoError from_errno(int e) { return IoError{e, {}}; }
    static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
    // An input that ended before the value it should hold.
    static IoError unexpected_eof() { return custom("failed to fill whole buffer"); }
    static IoError invalid_utf8() { return custom("stream did not contain valid UTF-8"); }

    // "No such file or directory (os error 2)", or the custom text.
    std::string message() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

struct StorageError {
    enum class Kind : std::uint8_t {
        Io,  // io

        // Block file records: index = record or line, number = declared length.
        TruncatedLengthPrefix,  // index
        JsonInBinaryFile,
        RecordLengthInvalid,  // index, number
        RecordTruncated,      // index, number, detail
        BlockCorrupt,         // index, detail
        BlockTooLargeForU32,  // number
        BlockOverRecordLimit, // number
        LegacyHeaderIsMagic,

        // Commit record and pruned-chain files.
        MissingHorizon,
        HeaderCorrupt,   // index, detail
        HorizonCorrupt,  // detail
        BadHorizonCommit,
        BadHorizonOutputPk,
        BadHorizonKernelSum,

        // Refusals of a data directory.
        InterruptedImport,    // path
        InterruptedRecovery,  // path, detail
        JournalStatus,        // path, io

        // Loading.
        ProtocolV4,              // path
        BlockFileMissing,        // path = block file, number = blocks the record expects in it
        BlockFileShort,          // path = block file, index = blocks it holds, number = blocks expected
        WrongNetwork,            // detail = stored network, path = requested
        PrunedValidationFailed,
        PrunedFirstHeightZero,
        HorizonHeight,           // index = horizon height, number = expected, extra = first height
        HeaderPrefix,            // index = kept, number = first height
        HorizonWorkOverflow,
        StoredBlockFailed,       // index, detail = consensus text
        TipMismatch,             // path = recorded tip, detail = computed tip
        ReplayedUtxoRoot,
        ReplayedKernelSum,
        SupplyViolated,          // detail
        PrunedCount,             // index = rebuilt, number = recorded
        LegacyEligibility,
        LegacyHeaders,
        LegacyHorizonMissing,
        LegacyHorizonDiffers,
        LegacyStagingExists,
        LoadStopped,

        // A consensus refusal passed through unchanged (its display text).
        Consensus,  // detail
    };

    Kind kind = Kind::Io;
    std::uint64_t index = 0;
    std::uint64_t number = 0;
    std::uint64_t extra = 0;
    std::string path;
    std::string detail;
    IoError io;
    // The file the error is about, put in front of the text when set.
    std::string file;

    static StorageError of(Kind kind) { return StorageError{kind, 0, 0, 0, {}, {}, {}, {}}; }
    static StorageError from_io(IoError e) { return StorageError{Kind::Io, 0, 0, 0, {}, {}, std::move(e), {}}; }
    static StorageError with_index(Kind kind, std::uint64_t index, std::uint64_t number = 0, std::string detail = {}) {
        return StorageError{kind, index, number, 0, {}, std::move(detail), {}, {}};
    }
    static StorageError with_text(Kind kind, std::string path, std::string detail = {}) {
        return StorageError{kind, 0, 0, 0, std::move(path), std::move(detail), {}, {}};
    }
    static StorageError consensus(std::string text) { return with_text(Kind::Consensus, {}, std::move(text)); }

    // "{file}: " when a file is set, then the text of the kind.
    std::string message() const;

    friend bool operator==(const StorageError&, const StorageError&) = default;

private:
    std::string text() const;
};

// An input or output error with the file it concerns in front ("{path}: No
// such file or directory (os error 2)"); any other error as it is, since its
// text already says which record failed. A loader reads several files, and
// the system's text alone does not say which one it was.
StorageError naming_file(StorageError e, const std::string& path);

// Any error, with `path` as the file it is about unless it names one already.
StorageError about_file(StorageError e, const std::string& path);

}  // namespace storage
