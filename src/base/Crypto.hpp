#pragma once

#include <memory>
#include <optional>
#include <stdexcept>

#include "base/Bytes.hpp"

namespace brivel::crypto {

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// From the system's secure generator; a failed draw throws, never yields predictable bytes.
Bytes randomBytes(size_t count);

Bytes sha256(ByteView data);

// RFC 5869 with SHA-256; an empty salt means a salt of 32 zero bytes, empty key material works.
Bytes hkdfSha256(ByteView keyMaterial, ByteView salt, ByteView info, size_t length);

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// ChaCha20-Poly1305 (RFC 8439) with a key fixed at construction, sealing and opening in place.
class ChaChaPoly {
public:
    explicit ChaChaPoly(ByteView key);  // throws CryptoError unless the key is 32 bytes
    ~ChaChaPoly();
    ChaChaPoly(const ChaChaPoly&) = delete;
    ChaChaPoly& operator=(const ChaChaPoly&) = delete;

    // Encrypts `data` in place and writes the 16-byte tag to `tag`.
    void seal(ByteView nonce, std::span<std::uint8_t> data, std::span<std::uint8_t> tag, ByteView aad = {});
    // The same for a message held in two buffers, `head` then `body`, each encrypted in place.
    void sealSplit(ByteView nonce, std::span<std::uint8_t> head, std::span<std::uint8_t> body,
                   std::span<std::uint8_t> tag);
    // Decrypts `data` in place; false (and `data` unspecified) when the tag does not verify.
    bool open(ByteView nonce, std::span<std::uint8_t> data, ByteView tag, ByteView aad = {});

private:
    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
};

// X25519 (RFC 7748).
struct X25519KeyPair {
    Bytes privateKey;  // 32 bytes
    Bytes publicKey;   // 32 bytes
    static X25519KeyPair generate();
    // Nothing unless the private key is 32 bytes.
    static std::optional<X25519KeyPair> fromPrivateKey(ByteView privateKey);
};

// Nothing for keys of the wrong size or an all-zero shared secret (a low-order peer key).
std::optional<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey);

}  // namespace brivel::crypto
