#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.hpp"
#include "base/Queue.hpp"
#include "net/ByteLink.hpp"
#include "net/RelaySocket.hpp"
#include "support/links/Recorder.hpp"

namespace brivel::testing {

struct LinkRecord {
    int ready = 0;
    Bytes data;
    std::size_t largestDelivery = 0;  // the most bytes one onData call carried
    std::vector<std::string> texts;
    std::vector<std::optional<std::string>> closes;
    std::vector<int> completions;  // ids of the completion() callbacks, in the order they ran
    int dataCallsAfterClose = 0;
    int dataCallsBeforeReady = 0;
};

// What a link reports, in order, from whatever thread its queue runs on. It must outlive the
// link's last callback.
class LinkEvents : public Recorder<LinkRecord> {
public:
    void attach(ByteLink& link);
    void attach(RelaySocket& socket);
    // A send completion that records `id` when it runs.
    std::function<void()> completion(int id);

    bool waitReady() const;
    bool waitClosed() const;
    bool waitData(std::size_t count) const;
};

struct CompletionCount {
    int count = 0;
    int offQueue = 0;  // completions that ran off the expected queue
};

// Counts completions and checks each ran on the expected queue.
class Completions : public Recorder<CompletionCount> {
public:
    explicit Completions(QueuePtr queue = nullptr) : queue_(std::move(queue)) {}
    std::function<void()> make();
    int count() const { return snapshot().count; }
    int offQueue() const { return snapshot().offQueue; }
    using Recorder::waitFor;
    bool waitFor(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    QueuePtr queue_;
};

}  // namespace brivel::testing
