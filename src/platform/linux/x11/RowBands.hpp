#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brivel {

// Runs one job over a picture's rows split into bands, one band per thread: the caller's thread
// takes the first, threads of this object's own the others. They start with the first run and
// wait between runs, so a frame pays for no thread start.
class RowBands {
public:
    // At most `bands` bands; rows are split at even rows (a chroma row covers two).
    explicit RowBands(int bands);
    ~RowBands();
    RowBands(const RowBands&) = delete;
    RowBands& operator=(const RowBands&) = delete;

    // Calls job(firstRow, rowCount) once per band and returns when every band is done, also when
    // the caller's band throws (the exception then goes on). Without threads, one band.
    void run(int rows, const std::function<void(int firstRow, int rowCount)>& job);

private:
    void startThreads();
    void stopThreads();
    void work(int band, std::uint64_t seen);
    void runBand(int band);

    const int bands_;
    std::mutex mutex_;
    std::condition_variable started_, finished_;
    std::vector<std::thread> threads_;
    const std::function<void(int, int)>* job_ = nullptr;
    int rows_ = 0;
    std::uint64_t generation_ = 0;
    int running_ = 0;
    bool stopping_ = false;
};

}  // namespace brivel
