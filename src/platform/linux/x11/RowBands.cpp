#include "platform/linux/x11/RowBands.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace brivel {

RowBands::RowBands(int bands) : bands_(std::max(1, bands)) {}

RowBands::~RowBands() { stopThreads(); }

void RowBands::run(int rows, const std::function<void(int, int)>& job) {
    if (threads_.empty() && bands_ > 1 && rows >= 2 * bands_) startThreads();
    if (threads_.empty() || rows < 2 * bands_) {
        job(0, rows);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        rows_ = rows;
        running_ = bands_ - 1;
        ++generation_;
    }
    started_.notify_all();
    // The other bands use the caller's job: it must outlive them even when this band throws.
    std::exception_ptr failure;
    try {
        runBand(0);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return running_ == 0; });
        job_ = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

void RowBands::startThreads() {
    try {
        // Started between runs: each waits for the run after the last one.
        const std::uint64_t last = generation_;
        for (int band = 1; band < bands_; ++band) threads_.emplace_back([this, band, last] { work(band, last); });
    } catch (const std::system_error&) {
        // Fewer threads than bands would leave a band undone: without all of them, none.
        stopThreads();
    }
}

void RowBands::stopThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    started_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    stopping_ = false;
}

void RowBands::runBand(int band) {
    // Row pairs shared out evenly; the first bands take one pair more when they do not divide.
    const int pairs = rows_ / 2, base = pairs / bands_, extra = pairs % bands_;
    const int firstPair = band * base + std::min(band, extra);
    const int pairCount = base + (band < extra ? 1 : 0);
    const int first = 2 * firstPair;
    // An odd last row goes with the last band.
    const int count = 2 * pairCount + (band == bands_ - 1 ? rows_ % 2 : 0);
    if (count > 0) (*job_)(first, count);
}

void RowBands::work(int band, std::uint64_t seen) {
    pthread_setname_np(pthread_self(), "brivel.convert");
    std::unique_lock lock(mutex_);
    while (true) {
        started_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        lock.unlock();
        runBand(band);
        lock.lock();
        if (--running_ == 0) finished_.notify_one();
    }
}

}  // namespace brivel
