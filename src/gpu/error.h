// Errors of the GPU hasher: one fixed text per kind, with the value it names.
// The mining loop logs the text when it switches the GPU path off.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace gpu {

struct GpuError {
    enum class Kind : std::uint8_t {
        UnsupportedParams,    // the kernel fills one lane in one pass of at least 8 KiB
        NoMetalDevice,        // the system has no default Metal device
        ShaderCompileFailed,  // detail: the compiler's error description
        KernelMissing,        // detail: the function lookup's error text
        PipelineFailed,       // detail: the pipeline-state creation's error description
        Disagrees,            // nonce: a tag the CPU hasher did not confirm
        BatchInterrupted,     // the stop test fired while the batch was being hashed
        WorkerFailed,         // a batch thread ended by an exception, or a batch came back short
    };

    Kind kind = Kind::NoMetalDevice;
    std::uint64_t nonce = 0;
    std::string detail;

    static GpuError of(Kind k) { return GpuError{k, 0, {}}; }
    static GpuError text(Kind k, std::string d) { return GpuError{k, 0, std::move(d)}; }
    static GpuError disagrees(std::uint64_t n) { return GpuError{Kind::Disagrees, n, {}}; }

    std::string message() const;

    friend bool operator==(const GpuError&, const GpuError&) = default;
};

}  // namespace gpu
