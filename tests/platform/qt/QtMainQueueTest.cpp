// The main queue on Qt's event loop keeps every promise of the program's queues.
#include "base/QueueContract.hpp"
#include "platform/linux/qt/QtMainQueue.hpp"

namespace brivel::test {

struct QtQueues {
    static QueuePtr make(std::string label) { return QtMainQueue::create(std::move(label)); }
};
INSTANTIATE_TYPED_TEST_SUITE_P(QtMainQueue, QueueContract, QtQueues);

}  // namespace brivel::test
