#include "net/NetIo.hpp"

#include <openssl/crypto.h>

namespace brivel {

namespace {

// Sockets on the shared I/O thread can still free their TLS state while the process exits, after
// OpenSSL's own exit-time cleanup would have torn its library state down under them. This runs
// before main, ahead of any TLS use, so OpenSSL never registers that cleanup; the OS reclaims it.
const bool openSslOutlivesTheIoThread = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

AsioQueue& netIoQueue() {
    (void)openSslOutlivesTheIoThread;
    // Never destroyed: sockets may still complete while other statics are torn down at exit.
    static auto* queue = new AsioQueue("brivel.netio");
    return *queue;
}

}  // namespace brivel
