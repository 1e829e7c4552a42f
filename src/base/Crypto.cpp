/*
 * Wraps OpenSSL's EVP interfaces for random bytes, SHA-256, HKDF-SHA256, ChaCha20-Poly1305 and
 * X25519. Most failed OpenSSL calls become a CryptoError through check(); ChaChaPoly::open and the
 * X25519 helpers return false or an empty optional instead. Each OpenSSL object is owned by a
 * unique_ptr whose Deleter calls the matching free function, so a throw part-way through still
 * releases it. ChaChaPoly loads its key into two cipher contexts once, at construction, one for
 * sealing and one for opening. Each later call only supplies a fresh nonce, so every call on one
 * object reuses those two contexts.
 */
#include "base/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace brivel::crypto {

namespace {
// Binds an OpenSSL free function as a stateless deleter. Each unique_ptr alias below then stays
// pointer-sized and frees its object on every exit path, including a throw from check().
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Every failure that should throw goes through here, with `what` as the CryptoError message.
void check(bool ok, const char* what) {
    if (!ok) throw CryptoError(what);
}

// OpenSSL's update calls take int lengths, so a size above INT_MAX throws rather than being cut
// down to a wrong or negative length.
int intSize(size_t size) {
    check(size <= size_t(INT_MAX), "buffer too large");
    return int(size);
}
}  // namespace

Bytes randomBytes(size_t count) {
    Bytes out(count);
    // RAND_bytes is skipped for a count of zero, so randomBytes(0) returns an empty buffer without
    // calling into OpenSSL.
    if (count) check(RAND_bytes(out.data(), intSize(count)) == 1, "the secure random generator failed");
    return out;
}

Bytes sha256(ByteView data) {
    // A SHA-256 digest is 32 bytes, and the length check below makes any other reported size
    // throw.
    Bytes out(32);
    unsigned int length = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32,
          "SHA-256 failed");
    return out;
}

Bytes hkdfSha256(ByteView keyMaterial, ByteView salt, ByteView info, size_t length) {
    // HKDF is fetched from the default library context on each call; nothing is cached between
    // calls.
    Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    check(kdf != nullptr, "HKDF unavailable");
    KdfContext context(EVP_KDF_CTX_new(kdf.get()));
    check(context != nullptr, "HKDF context");
    // OpenSSL refuses an empty key or salt buffer; RFC 5869 defines an absent salt as HashLen
    // zeros, and an empty key is a valid (if weak) input, so pass stand-ins that mean the same.
    static const std::uint8_t zeros[32] = {};
    // Gives the key parameter a non-null pointer while its size stays keyMaterial.size(), which is
    // zero in this case.
    std::uint8_t emptyKey = 0;
    // A mutable char array because OSSL_PARAM_construct_utf8_string takes char*; the size 0 passed
    // with it lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    // Four parameters plus the end marker fill the five slots.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, keyMaterial.empty() ? &emptyKey : const_cast<std::uint8_t*>(keyMaterial.data()),
        keyMaterial.size());
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, salt.empty() ? const_cast<std::uint8_t*>(zeros) : const_cast<std::uint8_t*>(salt.data()),
        salt.empty() ? sizeof zeros : salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
    params[n] = OSSL_PARAM_construct_end();
    // The buffer's size sets how many bytes HKDF derives. RFC 5869 caps this at 255 × 32 = 8160
    // bytes for SHA-256, so a larger request makes EVP_KDF_derive fail and throw.
    Bytes out(length);
    check(EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1, "HKDF failed");
    return out;
}

// Kept behind a pointer so the header needs no OpenSSL types. Sealing and opening each own a
// context, so neither direction disturbs the other's state.
struct ChaChaPoly::Contexts {
    CipherContext seal{EVP_CIPHER_CTX_new()};
    CipherContext open{EVP_CIPHER_CTX_new()};
};

ChaChaPoly::ChaChaPoly(ByteView key) : contexts_(std::make_unique<Contexts>()) {
    check(key.size() == kKeySize, "ChaCha20-Poly1305 needs a 32-byte key");
    check(contexts_->seal && contexts_->open, "cipher context");
    // Each context is set up in three steps: pick the cipher and direction, set the 12-byte nonce
    // length, then load the key with no nonce yet.
    for (auto* context : {contexts_->seal.get(), contexts_->open.get()}) {
        // Selects encryption for the seal context and decryption for the open context, as the last
        // argument of EVP_CipherInit_ex.
        const bool encrypt = context == contexts_->seal.get();
        check(EVP_CipherInit_ex(context, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
                  EVP_CipherInit_ex(context, nullptr, nullptr, key.data(), nullptr, encrypt) == 1,
              "ChaCha20-Poly1305 key setup failed");
    }
}

// Defined here, where Contexts is a complete type, because unique_ptr needs that to destroy it.
ChaChaPoly::~ChaChaPoly() = default;

void ChaChaPoly::seal(ByteView nonce, std::span<std::uint8_t> data, std::span<std::uint8_t> tag, ByteView aad) {
    // Unlike open(), wrong sizes throw here.
    check(nonce.size() == kNonceSize && tag.size() == kTagSize, "bad nonce or tag size");
    auto* context = contexts_->seal.get();
    int length = 0;
    // Passing only the nonce restarts the cipher and authenticator for a new message while keeping
    // the key loaded at construction.
    check(EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1, "seal init");
    // A null output pointer makes the update authenticate the aad without encrypting it; it must
    // come before the data.
    if (!aad.empty()) check(EVP_EncryptUpdate(context, nullptr, &length, aad.data(), intSize(aad.size())) == 1, "aad");
    // Input and output are the same buffer; the stream cipher writes as many bytes as it reads, so
    // length equals data.size() after this.
    check(EVP_EncryptUpdate(context, data.data(), &length, data.data(), intSize(data.size())) == 1, "seal");
    // For this stream cipher, Final writes no ciphertext; it completes the Poly1305 computation so
    // the tag can be read next.
    check(EVP_EncryptFinal_ex(context, data.data() + length, &length) == 1, "seal final");
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag.data()) == 1, "tag");
}

void ChaChaPoly::sealSplit(ByteView nonce, std::span<std::uint8_t> head, std::span<std::uint8_t> body,
                           std::span<std::uint8_t> tag) {
    check(nonce.size() == kNonceSize && tag.size() == kTagSize, "bad nonce or tag size");
    auto* context = contexts_->seal.get();
    int length = 0;
    check(EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1, "seal init");
    // The cipher keeps its place in the key stream across updates of any length.
    for (const auto part : {head, body})
        if (!part.empty())
            check(EVP_EncryptUpdate(context, part.data(), &length, part.data(), intSize(part.size())) == 1, "seal");
    // The tag buffer is only a place for Final to write, and length must come back zero because no
    // bytes are buffered. Example: a 5-byte head and a 7-byte body give the same 12 ciphertext
    // bytes and tag as seal() over one 12-byte buffer with no aad.
    check(EVP_EncryptFinal_ex(context, tag.data(), &length) == 1 && length == 0, "seal final");
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), tag.data()) == 1, "tag");
}

bool ChaChaPoly::open(ByteView nonce, std::span<std::uint8_t> data, ByteView tag, ByteView aad) {
    // Wrong sizes return false like a failed tag, so callers handle every bad message the same
    // way.
    if (nonce.size() != kNonceSize || tag.size() != kTagSize) return false;
    auto* context = contexts_->open.get();
    int length = 0;
    if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(context, nullptr, &length, aad.data(), intSize(aad.size())) != 1)
        return false;
    // Plaintext is written before the tag is checked, so on a false return `data` holds
    // unauthenticated bytes.
    if (EVP_DecryptUpdate(context, data.data(), &length, data.data(), intSize(data.size())) != 1) return false;
    // The expected tag must be set before DecryptFinal_ex, which compares it and returns 1 only on
    // a match.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), const_cast<std::uint8_t*>(tag.data())) != 1)
        return false;
    return EVP_DecryptFinal_ex(context, data.data() + length, &length) == 1;
}

X25519KeyPair X25519KeyPair::generate() {
    // RFC 7748 accepts any 32 bytes as a private key and clamps them inside the scalar
    // multiplication. Random bytes therefore go straight to fromPrivateKey, and an empty result
    // here can only mean OpenSSL failed.
    auto pair = fromPrivateKey(randomBytes(32));
    check(pair.has_value(), "X25519 key generation failed");
    return *pair;
}

std::optional<X25519KeyPair> X25519KeyPair::fromPrivateKey(ByteView privateKey) {
    if (privateKey.size() != 32) return std::nullopt;
    // The raw private bytes are stored unchanged in the pair; only the public key is computed by
    // OpenSSL.
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!key) return std::nullopt;
    Bytes publicKey(32);
    size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != 32) return std::nullopt;
    return X25519KeyPair{Bytes(privateKey.begin(), privateKey.end()), std::move(publicKey)};
}

std::optional<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey) {
    if (privateKey.size() != 32 || peerPublicKey.size() != 32) return std::nullopt;
    PKey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!mine || !theirs) return std::nullopt;
    // The context is built from our private key, and the peer's public key is attached before
    // deriving.
    PKeyContext context(EVP_PKEY_CTX_new(mine.get(), nullptr));
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), theirs.get()) != 1)
        return std::nullopt;
    Bytes shared(32);
    size_t length = shared.size();
    if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != 32) return std::nullopt;
    // An all-zero secret results from a low-order peer key and does not depend on our private key,
    // so it is refused.
    if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    return shared;
}

}  // namespace brivel::crypto
