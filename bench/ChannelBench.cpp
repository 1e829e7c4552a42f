// Secure channel costs, measured against references in the same run:
// - seal-and-frame throughput of the channel's video send path (frame header, plaintext
//   header, ChaCha20-Poly1305 in place in the encoder's own buffer, tag) against
//   OpenSSL's raw in-place ChaCha20-Poly1305 on a buffer of the same size, for 64 KiB and 1 MiB
//   frames (target ratio >= 0.95);
// - the time of a whole handshake over loopback TCP, connect to both ends ready (target median
//   under 2 ms).
// The last line is the lower of the two throughput ratios.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/Crypto.hpp"
#include "base/ManualQueue.hpp"
#include "net/SecureChannel.hpp"
#include "support/links/Loopback.hpp"
#include "support/links/ViewerScript.hpp"

using namespace brivel;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps the handshake's frames for the harness to read, then drops what it is given and reports
// it sent at once: the cost of a real link is not part of the measure. It takes a frame in
// pieces as the TCP and USB links do, which write them with one writev.
class SinkLink final : public ByteLink {
public:
    TransportKind kind() const override { return TransportKind::lan; }
    void start(QueuePtr queue) override {
        queue->async([this] { onReady(); });
    }
    void send(Bytes bytes, std::function<void()> completion) override {
        if (capture) captured.push_back(std::move(bytes));
        if (completion) completion();
    }
    void sendPieces(LinkPieces pieces, std::function<void()> completion) override {
        if (capture) captured.push_back(std::move(pieces).joined());
        if (completion) completion();
    }
    void close() override {}

    bool capture = true;
    std::vector<Bytes> captured;
};

// A ready host channel; the viewer's side of the handshake is played by hand.
struct ReadyHost {
    std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>("brivel.net");
    std::shared_ptr<SinkLink> link = std::make_shared<SinkLink>();
    SecureChannel::Ptr host = SecureChannel::make(SecureChannel::Role::host, link, queue);

    ReadyHost() {
        const Bytes key = crypto::randomBytes(32);
        host->localHello = HostHello{2, "host", "Bench", {}};
        host->lookupPSK = [key](const std::string&) { return std::optional(key); };
        host->start();
        queue->runUntilIdle();
        testing::ViewerScript viewer(key, "viewer", "Phone");
        viewer.takeHostHello(*decodeRecord<HostHello>(testing::parseFrames(link->captured.at(0)).at(0).payload));
        for (const Bytes& frame : {viewer.hello(), viewer.confirm()})
            queue->async([this, frame] { link->onData(frame); });
        queue->runUntilIdle();
        if (!host->isReady()) std::abort();
        link->capture = false;
    }
    ~ReadyHost() {
        host->close(std::nullopt);
        queue->runUntilIdle();
    }
};

// Seconds per frame through the channel's own send path, from the moment it is handed a frame
// the way the session hands over the encoder's output: a buffer of its own, just written.
double channelSeconds(std::size_t payloadSize, int frames) {
    ReadyHost ready;
    const Bytes payload(payloadSize, 0x5a);
    Clock::duration total{};
    for (int i = 0; i < frames; ++i) {
        VideoFrame frame{false, 1, payload};  // the encoder's work, not the channel's
        const auto start = Clock::now();
        ready.host->send(std::move(frame));
        ready.queue->runUntilIdle();
        total += Clock::now() - start;
    }
    return std::chrono::duration<double>(total).count() / frames;
}

// Seconds per frame for OpenSSL's raw AEAD on the same plaintext size, in place, key set once.
double opensslSeconds(std::size_t payloadSize, int frames) {
    const Bytes key = crypto::randomBytes(32);
    Bytes buffer(payloadSize + VideoFrame::kHeaderSize, 0x5a);
    unsigned char tag[16];
    unsigned char nonce[12] = {};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(context, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nullptr);
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        nonce[11] = std::uint8_t(i);
        int length = 0;
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(context, buffer.data(), &length, buffer.data(), int(buffer.size()));
        EVP_EncryptFinal_ex(context, buffer.data() + length, &length);
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / frames;
    EVP_CIPHER_CTX_free(context);
    return seconds;
}

double throughputRatio(std::size_t payloadSize, int frames) {
    std::vector<double> ours, theirs;
    channelSeconds(payloadSize, frames / 4);  // warm up allocator and caches
    opensslSeconds(payloadSize, frames / 4);
    for (int round = 0; round < 7; ++round) {
        ours.push_back(channelSeconds(payloadSize, frames));
        theirs.push_back(opensslSeconds(payloadSize, frames));
    }
    const double channel = median(ours), raw = median(theirs);
    const double mbps = [](std::size_t size, double seconds) { return double(size) / seconds / 1e6; }(payloadSize, channel);
    std::printf("%7zu-byte frames: channel %.3f us (%.0f MB/s), raw ChaCha20-Poly1305 %.3f us, ratio %.3f\n",
                payloadSize, channel * 1e6, mbps, raw * 1e6, raw / channel);
    return raw / channel;
}

// One handshake over loopback TCP: connect, both ends ready. Milliseconds.
double handshakeMilliseconds(const QueuePtr& hostQueue, const QueuePtr& viewerQueue,
                             testing::LoopbackListener& listener, const Bytes& key) {
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0, closed = 0;
    auto note = [&](int& counter) {
        std::lock_guard lock(mutex);
        ++counter;
        changed.notify_all();
    };
    const auto start = Clock::now();
    auto viewerLink = testing::connectLink(viewerQueue, listener.port());
    auto hostLink = listener.accept();
    auto host = SecureChannel::make(SecureChannel::Role::host, hostLink, hostQueue);
    auto viewer = SecureChannel::make(SecureChannel::Role::viewer, viewerLink, viewerQueue);
    host->localHello = HostHello{2, "host", "Bench", {}};
    host->lookupPSK = [&key](const std::string&) { return std::optional(key); };
    viewer->localViewerHello = ViewerHello{2, "viewer", "Phone", {}};
    viewer->lookupPSK = [&key](const std::string&) { return std::optional(key); };
    for (const auto& channel : {host, viewer}) {
        channel->onReady = [&](const SecureChannel::Ptr&) { note(ready); };
        channel->onClose = [&](const SecureChannel::Ptr&, const std::optional<std::string>&) { note(closed); };
        channel->start();
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready == 2 || closed > 0; });
    const double milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ready != 2) std::abort();
    lock.unlock();
    host->close("done");
    viewer->close("done");
    lock.lock();
    changed.wait(lock, [&] { return closed == 2; });
    lock.unlock();
    testing::runOn(hostQueue, [] {});
    testing::runOn(viewerQueue, [] {});
    return milliseconds;
}

}  // namespace

int main() {
    auto hostQueue = makeThreadQueue("brivel.net");
    auto viewerQueue = makeThreadQueue("viewer");
    testing::LoopbackListener listener(hostQueue);
    const Bytes key = crypto::randomBytes(32);
    std::vector<double> handshakes;
    for (int i = 0; i < 20; ++i) handshakeMilliseconds(hostQueue, viewerQueue, listener, key);
    for (int i = 0; i < 200; ++i) handshakes.push_back(handshakeMilliseconds(hostQueue, viewerQueue, listener, key));
    std::sort(handshakes.begin(), handshakes.end());
    std::printf("handshake over loopback TCP: median %.3f ms, p90 %.3f ms (target: median under 2 ms)\n",
                handshakes[handshakes.size() / 2], handshakes[handshakes.size() * 9 / 10]);

    const double small = throughputRatio(64 << 10, 2000);
    const double large = throughputRatio(1 << 20, 150);
    std::printf("seal-and-frame vs raw ChaCha20-Poly1305, lower of 64 KiB and 1 MiB (target >= 0.95):\n");
    std::printf("%.3f\n", std::min(small, large));
    return 0;
}
