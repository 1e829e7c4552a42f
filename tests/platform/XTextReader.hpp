#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct _XDisplay;  // Xlib's Display

namespace brivel::test {

// An X client that reads typed text the way applications do: a focused window of its own
// receives the key presses on a thread of its own, and Xlib (XLookupString) translates each
// press with the keyboard map as the client knows it when it reads the event, refreshed after
// every mapping change it is told about. A key code remapped before the client read its earlier
// press comes out as the new character, as it would in any application.
class XTextReader {
public:
    XTextReader();
    ~XTextReader();
    XTextReader(const XTextReader&) = delete;
    XTextReader& operator=(const XTextReader&) = delete;

    bool connected() const { return display_ != nullptr; }
    // The characters read so far, once `count` of them arrived or `limit` passed.
    std::u32string waitFor(size_t count, std::chrono::seconds limit);

private:
    void run();

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    int xkbEventBase_ = -1;
    int wake_ = -1;  // eventfd that ends the thread

    std::mutex mutex_;
    std::condition_variable changed_;
    std::u32string text_;
    std::thread thread_;
};

}  // namespace brivel::test
