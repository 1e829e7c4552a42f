#include "net/NetIo.hpp"

namespace brivel {

AsioQueue& netIoQueue() {
    // Never destroyed: sockets may still complete while other statics are torn down at exit.
    static auto* queue = new AsioQueue("brivel.netio");
    return *queue;
}

}  // namespace brivel
