/*
 * Turns an error's kind into one line of text, appending the stored detail or nonce for the kinds
 * that carry one.
 */
#include "gpu/error.h"

namespace gpu {

std::string GpuError::message() const {
    using K = Kind;
    switch (kind) {
        case K::UnsupportedParams: return "unsupported PoW parameters for the GPU kernel";
        case K::NoMetalDevice: return "no Metal device";
        case K::ShaderCompileFailed: return "Metal shader compile failed: " + detail;
        case K::KernelMissing: return "kernel missing: " + detail;
        case K::PipelineFailed: return "pipeline failed: " + detail;
        case K::Disagrees: return "GPU hash for nonce " + std::to_string(nonce) + " disagrees with the CPU";
        case K::BatchInterrupted: return "GPU batch interrupted";
        case K::WorkerFailed: return "batch hashing failed";
    }
    // Reached only when the kind holds a value outside its enumerators, since each of those
    // returns above.
    return detail;
}

}  // namespace gpu
