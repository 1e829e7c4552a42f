#include "net/SecureChannel.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>

#include "base/Crypto.hpp"
#include "net/ChannelFrame.hpp"
#include "net/ChannelKeys.hpp"

namespace brivel {

namespace {

constexpr std::size_t kNonceSize = 32;
// A frame buffer this large is let go after use rather than kept for the next frame.
constexpr std::size_t kKeptBufferCapacity = 4 << 20;
// How much plaintext a video record's head holds: the payload header and the start of the data,
// copied. OpenSSL's Poly1305 runs its slow scalar code for a whole message whose first update is
// short (the 10-byte header alone costs about an eighth of the throughput); a first update of
// 256 bytes takes the vector code and ends on a ChaCha20 block.
constexpr std::size_t kVideoLeadIn = 256;

const char* const kUnexpected = "Unexpected handshake message";
const char* const kUndecryptable = "Could not decrypt (pairing key mismatch)";
const char* const kUnpairedText = "This iPhone isn't paired with this Mac";

// The first `limit` grapheme clusters (characters as the user sees them) of UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), std::int64_t(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return text;
    characters->setText(utext.get(), status);
    if (U_FAILURE(status)) return text;
    characters->first();
    std::int32_t end = 0;
    for (std::size_t count = 0; count < limit; ++count) {
        const std::int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    return text.substr(0, std::size_t(end));  // UTF-8 text: boundaries are byte offsets
}

std::string_view textOf(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<ControlMessage> decodeControl(ByteView plaintext) {
    if (plaintext.empty() || plaintext[0] != std::uint8_t(PlaintextKind::control)) return std::nullopt;
    try {
        return ControlMessage::decode(textOf(plaintext.subspan(1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

SecureChannel::Ptr SecureChannel::make(Role role, ByteLinkPtr link, QueuePtr queue) {
    return Ptr(new SecureChannel(role, std::move(link), std::move(queue)));
}

SecureChannel::SecureChannel(Role role, ByteLinkPtr link, QueuePtr queue)
    : role_(role), link_(std::move(link)), queue_(std::move(queue)), myNonce_(crypto::randomBytes(kNonceSize)) {}

SecureChannel::~SecureChannel() = default;

// ---------------------------------------------------------------- lifecycle

void SecureChannel::start() {
    queue_->async([self = shared_from_this()] { self->begin(); });
}

void SecureChannel::begin() {
    if (started_ || closed_) return;
    started_ = true;
    keepAlive_ = shared_from_this();
    std::weak_ptr<SecureChannel> weak = keepAlive_;
    link_->onData = [weak](ByteView data) {
        if (auto self = weak.lock()) self->ingest(data);
    };
    link_->onClose = [weak](std::optional<std::string> reason) {
        if (auto self = weak.lock()) self->finish(reason ? std::move(*reason) : "Disconnected");
    };
    link_->onReady = [weak] {
        if (auto self = weak.lock()) self->linkReady();
    };
    link_->start(queue_);
    if (!closed_) arm(kHandshakeTimeout);
}

void SecureChannel::arm(double seconds) {
    deadline_.cancel();
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    deadline_ = queue_->after(seconds, [weak] {
        auto self = weak.lock();
        if (self && !self->isReady_ && !self->closed_) self->fail("Handshake timed out");
    });
}

void SecureChannel::close(std::optional<std::string> reason) {
    queue_->async([self = shared_from_this(), reason = std::move(reason)] {
        if (self->closed_) return;
        // The reason is reported before the link is told: a link that reports its own end from
        // inside close() must not decide the reason.
        self->finish(reason);
        self->link_->close();
    });
}

void SecureChannel::fail(std::string reason) {
    if (closed_) return;
    auto self = shared_from_this();
    finish(std::move(reason));
    link_->close();
}

void SecureChannel::finish(std::optional<std::string> reason) {
    if (closed_) return;
    auto self = shared_from_this();
    isReady_ = false;
    closed_ = true;
    deadline_.cancel();
    auto callback = std::move(onClose);
    onClose = nullptr;
    onPacket = nullptr;
    onReady = nullptr;
    if (callback) callback(self, reason);
    keepAlive_.reset();
}

std::string SecureChannel::peerName() const {
    if (confirmedName_) return *confirmedName_;
    if (role_ == Role::host) return viewerHello_ ? viewerHello_->viewerName : "iPhone";
    return hostHello_ ? hostHello_->hostName : "Mac";
}

// ---------------------------------------------------------------- handshake

void SecureChannel::linkReady() {
    if (closed_ || role_ != Role::host || !localHello) return;
    hostHello_ = HostHello{kProtocolVersion, localHello->hostID, localHello->hostName, myNonce_};
    if (auto text = encodeRecord(*hostHello_)) writeFrame(std::uint8_t(FrameKind::hostHello), bytesOf(*text));
}

void SecureChannel::ingest(ByteView data) {
    if (closed_) return;
    if (!data.empty()) heard_ = true;
    auto self = shared_from_this();  // a callback may let go of the last other reference
    auto take = [&](std::size_t wanted) {
        const std::size_t count = std::min(wanted, data.size());
        inbuf_.insert(inbuf_.end(), data.begin(), data.begin() + std::ptrdiff_t(count));
        data = data.subspan(count);
    };
    while (!data.empty() && !closed_) {
        if (inbuf_.size() < kFrameLengthSize) {
            take(kFrameLengthSize - inbuf_.size());
            if (inbuf_.size() < kFrameLengthSize) return;
            const std::uint32_t length = readBE32(inbuf_.data());
            // Decided on the length alone, before any of the frame is buffered.
            if (!frameLengthAccepted(length, isReady_)) return fail("Bad frame");
            inbuf_.reserve(kFrameLengthSize + length);
        }
        const std::size_t frameSize = kFrameLengthSize + readBE32(inbuf_.data());
        take(frameSize - inbuf_.size());
        if (inbuf_.size() < frameSize) return;
        handle(std::span(inbuf_).subspan(kFrameLengthSize));
        inbuf_.clear();
        if (inbuf_.capacity() > kKeptBufferCapacity) Bytes().swap(inbuf_);
    }
}

void SecureChannel::handle(std::span<std::uint8_t> frame) {
    const auto kind = frameKindFromByte(frame[0]);
    const auto payload = frame.subspan(1);
    if (!kind) return fail("Unknown frame");
    switch (*kind) {
        case FrameKind::hostHello:
            return role_ == Role::viewer ? receiveHostHello(payload) : fail(kUnexpected);
        case FrameKind::viewerHello:
            return role_ == Role::host ? receiveViewerHello(payload) : fail(kUnexpected);
        case FrameKind::pairingOffer: return fail(kUnexpected);
        case FrameKind::reject: return receiveReject(payload);
        case FrameKind::sealed: return receiveSealed(payload);
    }
}

void SecureChannel::receiveViewerHello(ByteView payload) {
    if (stage_ != Stage::start) return fail(kUnexpected);
    auto hello = decodeRecord<ViewerHello>(payload);
    if (!hello) return fail("Bad hello");
    if (hello->v != kProtocolVersion) return reject({"Update Mirrova on both devices", std::nullopt}, "Old version");
    viewerHello_ = *hello;
    if (!hello->pairID) return reject({kUnpairedText, std::nullopt}, "Unknown iPhone");
    std::optional<Bytes> pairingKey;
    if (lookupPSK) pairingKey = lookupPSK(*hello->pairID);
    if (!pairingKey) return reject({kUnpairedText, "unpaired"}, "Unknown iPhone");
    pairID_ = hello->pairID;
    deriveAndConfirm(*pairingKey);
}

void SecureChannel::receiveHostHello(ByteView payload) {
    if (stage_ != Stage::start || hostHello_) return fail(kUnexpected);
    auto hello = decodeRecord<HostHello>(payload);
    if (!hello) return fail("Bad hello");
    if (hello->v != kProtocolVersion) return fail("Old version");
    if (!localViewerHello) return fail("Handshake out of order");
    hostHello_ = *hello;
    viewerHello_ = *localViewerHello;
    viewerHello_->nonce = myNonce_;
    if (auto text = encodeRecord(*viewerHello_)) writeFrame(std::uint8_t(FrameKind::viewerHello), bytesOf(*text));
    std::optional<Bytes> pairingKey;
    if (lookupPSK) pairingKey = lookupPSK(hello->hostID);
    // Without a key or a pairing id there is nothing to derive: the host's Reject follows.
    if (!pairingKey || !viewerHello_->pairID) return;
    pairID_ = viewerHello_->pairID;
    deriveAndConfirm(*pairingKey);
}

void SecureChannel::receiveReject(ByteView payload) {
    auto record = decodeRecord<Reject>(payload);
    fail(record ? record->reason : "Rejected");
}

void SecureChannel::reject(const Reject& record, std::string localReason) {
    // The link is held by these two closures, not by the channel: it closes once the frame is
    // out, or after a second at the latest, even when the channel is long gone.
    ByteLinkPtr link = link_;
    auto self = shared_from_this();  // the close report below may drop the owner's last reference
    // Decided before the write: a link that completes it at once closes inside it, and its own
    // end must not become the reason.
    finish(std::move(localReason));
    if (auto text = encodeRecord(record))
        writeFrame(std::uint8_t(FrameKind::reject), bytesOf(*text), [link] { link->close(); });
    queue_->after(kRejectLinger, [link] { link->close(); });
}

void SecureChannel::deriveAndConfirm(const Bytes& pairingKey) {
    if (sendKey_ || !hostHello_ || !viewerHello_ || !pairID_) return fail("Handshake out of order");
    try {
        const auto keys =
            deriveChannelKeys(pairingKey, hostHello_->nonce, viewerHello_->nonce, hostHello_->hostID, *pairID_);
        const bool host = role_ == Role::host;
        sendKey_ = std::make_unique<crypto::ChaChaPoly>(host ? keys.hostToViewer : keys.viewerToHost);
        recvKey_ = std::make_unique<crypto::ChaChaPoly>(host ? keys.viewerToHost : keys.hostToViewer);
    } catch (const crypto::CryptoError&) {
        return;  // nothing to confirm with; the deadline ends the channel
    }
    stage_ = Stage::confirming;
    // Sealed directly: the public send paths drop everything until the channel is ready.
    const std::string& name = role_ == Role::host ? hostHello_->hostName : viewerHello_->viewerName;
    auto record = beginControlRecord(ControlMessage(ControlMessage::Confirm{name}));
    if (!record) return;
    record->resize(record->size() + kRecordTagSize);
    sealAndWrite(std::move(*record));
}

void SecureChannel::confirm(ByteView plaintext) {
    const auto message = decodeControl(plaintext);
    const auto* confirmation = message ? message->as<ControlMessage::Confirm>() : nullptr;
    if (!confirmation) return fail("Handshake not confirmed");
    confirmedName_ = firstCharacters(confirmation->name, kConfirmedNameLength);
    stage_ = Stage::ready;
    deadline_.cancel();
    isReady_ = true;
    if (auto callback = onReady) callback(shared_from_this());
}

// ---------------------------------------------------------------- sealed records

void SecureChannel::receiveSealed(std::span<std::uint8_t> body) {
    if (stage_ == Stage::start) return fail(kUnexpected);
    const auto plaintext = open(body);
    if (!plaintext) return fail(kUndecryptable);
    if (stage_ == Stage::confirming) return confirm(*plaintext);
    dispatch(*plaintext);
}

std::optional<std::span<std::uint8_t>> SecureChannel::open(std::span<std::uint8_t> body) {
    if (!recvKey_ || body.size() < kRecordOverhead) return std::nullopt;
    const std::uint64_t counter = readBE64(body.data());
    if (counter <= recvCounter_) return std::nullopt;  // gaps are fine, repeats and going back are not
    const auto text = body.subspan(kCounterSize, body.size() - kRecordOverhead);
    const auto tag = body.subspan(body.size() - kRecordTagSize);
    const auto nonce = recordNonce(counter);
    try {
        if (!recvKey_->open(nonce, text, tag)) return std::nullopt;
    } catch (const crypto::CryptoError&) {
        return std::nullopt;
    }
    recvCounter_ = counter;
    return text;
}

void SecureChannel::dispatch(ByteView plaintext) {
    if (plaintext.empty()) return;
    std::optional<Packet> packet;
    switch (plaintext[0]) {
        case std::uint8_t(PlaintextKind::control):
            if (auto message = decodeControl(plaintext)) packet.emplace(std::move(*message));
            break;
        case std::uint8_t(PlaintextKind::video):
            if (auto frame = VideoFrame::decoding(plaintext)) packet.emplace(std::move(*frame));
            break;
        case std::uint8_t(PlaintextKind::audio):
            if (auto audio = AudioPacket::decoding(plaintext)) packet.emplace(std::move(*audio));
            break;
        default: break;
    }
    if (!packet) return;
    if (auto callback = onPacket) callback(shared_from_this(), *packet);
}

std::optional<Bytes> SecureChannel::beginRecord(std::size_t plaintextSize) {
    // Refused rather than sent with a length that wrapped around.
    if (!plaintextFitsRecord(plaintextSize)) return std::nullopt;
    Bytes record;
    record.reserve(kSealedFrameOverhead + plaintextSize);
    record.resize(kSealedPlaintextOffset);
    return record;
}

std::optional<Bytes> SecureChannel::beginControlRecord(const ControlMessage& message) {
    std::string text;
    try {
        text = message.encode();
    } catch (const std::exception&) {
        return std::nullopt;  // a message that cannot be written is not sent
    }
    auto record = beginRecord(1 + text.size());
    if (!record) return std::nullopt;
    record->push_back(std::uint8_t(PlaintextKind::control));
    record->insert(record->end(), text.begin(), text.end());
    return record;
}

void SecureChannel::send(const ControlMessage& message) {
    if (auto record = beginControlRecord(message)) queueRecord(std::move(*record));
}

void SecureChannel::send(const VideoFrame& frame) {
    auto record = beginRecord(VideoFrame::kHeaderSize + frame.data.size());
    if (!record) return;
    record->push_back(std::uint8_t(PlaintextKind::video));
    record->push_back(frame.keyframe ? 0x01 : 0x00);
    appendBE64(*record, frame.pts);
    record->insert(record->end(), frame.data.begin(), frame.data.end());
    queueRecord(std::move(*record));
}

void SecureChannel::send(VideoFrame&& frame) {
    if (!plaintextFitsRecord(VideoFrame::kHeaderSize + frame.data.size())) return;
    // The frame's header, the plaintext header and the lead-in in one small buffer; the rest of
    // the data stays in its own.
    const std::size_t leadIn = std::min(frame.data.size(), kVideoLeadIn - VideoFrame::kHeaderSize);
    LinkPieces pieces;
    pieces.head.reserve(kSealedPlaintextOffset + kVideoLeadIn + kRecordTagSize);
    pieces.head.resize(kSealedPlaintextOffset);
    pieces.head.push_back(std::uint8_t(PlaintextKind::video));
    pieces.head.push_back(frame.keyframe ? 0x01 : 0x00);
    appendBE64(pieces.head, frame.pts);
    pieces.head.insert(pieces.head.end(), frame.data.begin(), frame.data.begin() + std::ptrdiff_t(leadIn));
    if (leadIn < frame.data.size()) {
        pieces.body = std::move(frame.data);
        pieces.bodyStart = leadIn;
    }
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    queue_->async([weak, pieces = std::move(pieces)]() mutable {
        auto self = weak.lock();
        if (self && self->isReady_) self->sealAndWrite(std::move(pieces));
    });
}

void SecureChannel::send(const AudioPacket& packet) {
    auto record = beginRecord(AudioPacket::kHeaderSize + packet.data.size());
    if (!record) return;
    record->push_back(std::uint8_t(PlaintextKind::audio));
    appendBE64(*record, packet.pts);
    record->insert(record->end(), packet.data.begin(), packet.data.end());
    queueRecord(std::move(*record));
}

void SecureChannel::queueRecord(Bytes record) {
    record.resize(record.size() + kRecordTagSize);  // within the reserved capacity: no new buffer
    std::weak_ptr<SecureChannel> weak = weak_from_this();
    queue_->async([weak, record = std::move(record)]() mutable {
        auto self = weak.lock();
        if (self && self->isReady_) self->sealAndWrite(std::move(record));
    });
}

void SecureChannel::sealAndWrite(Bytes record) {
    // The whole frame in one buffer: the head, with the tag's room at its end; no body.
    LinkPieces pieces;
    pieces.head = std::move(record);
    pieces.head.resize(pieces.head.size() - kRecordTagSize);
    sealAndWrite(std::move(pieces));
}

void SecureChannel::sealAndWrite(LinkPieces pieces) {
    if (closed_ || !sendKey_) return;
    // Counters are never reused: a channel that has used them all ends instead of wrapping.
    if (sendCounter_ == std::numeric_limits<std::uint64_t>::max()) return fail("Record counter exhausted");
    const std::uint64_t counter = ++sendCounter_;
    Bytes& head = pieces.head;
    const bool hasBody = pieces.bodyStart < pieces.body.size();
    // Without a body the tag follows in the head's own buffer, whose room was reserved with it.
    Bytes& tagBuffer = hasBody ? pieces.tail : head;
    const std::size_t headEnd = head.size();
    tagBuffer.resize(tagBuffer.size() + kRecordTagSize);
    const std::size_t frameSize = pieces.size();
    std::uint8_t* frame = head.data();
    writeBE32(frame, std::uint32_t(frameSize - kFrameLengthSize));
    frame[kFrameLengthSize] = std::uint8_t(FrameKind::sealed);
    writeBE64(frame + kFrameHeaderSize, counter);
    const auto nonce = recordNonce(counter);
    try {
        sendKey_->sealSplit(nonce, std::span(frame + kSealedPlaintextOffset, headEnd - kSealedPlaintextOffset),
                            std::span(pieces.body).subspan(pieces.bodyStart), std::span(tagBuffer).last(kRecordTagSize));
    } catch (const crypto::CryptoError&) {
        return;  // nothing goes out; the counter value stays used
    }
    write(std::move(pieces), {});
}

// ---------------------------------------------------------------- writing

void SecureChannel::writeFrame(std::uint8_t kind, ByteView payload, std::function<void()> then) {
    if (!payloadFitsFrame(payload.size())) return;
    write(makeFrame(FrameKind(kind), payload), std::move(then));
}

void SecureChannel::write(Bytes frame, std::function<void()> then) {
    write(LinkPieces::whole(std::move(frame)), std::move(then));
}

void SecureChannel::write(LinkPieces frame, std::function<void()> then) {
    const std::size_t size = frame.size();
    pending_->with([size](std::size_t& pending) { pending += size; });
    auto completion = [pending = pending_, size, then = std::move(then)] {
        if (then) then();
        pending->with([size](std::size_t& value) { value -= size; });
    };
    // A frame in one piece goes as one buffer, to links that take pieces and those that do not.
    if (frame.sentBody().empty() && frame.tail.empty()) return link_->send(std::move(frame.head), std::move(completion));
    if (frame.head.empty() && frame.bodyStart == 0 && frame.tail.empty())
        return link_->send(std::move(frame.body), std::move(completion));
    link_->sendPieces(std::move(frame), std::move(completion));
}

}  // namespace brivel
