// `scan_lock` held with the flag the screens read beside it: the GUI thread
// never tries the mutex, it only loads the flag to know whether a wallet
// scan, a rescan or a chain replacement is running.
#pragma once

#include <atomic>
#include <mutex>

namespace core {

class ScanHold {
public:
    ScanHold(std::mutex& scan_lock, std::atomic<bool>& held) : guard_(scan_lock), held_(held) { held_.store(true); }
    ~ScanHold() { held_.store(false); }
    ScanHold(const ScanHold&) = delete;
    ScanHold& operator=(const ScanHold&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
    std::atomic<bool>& held_;
};

}  // namespace core
