#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace brivel::test {

// A real GTK window with a text entry and a button (text_field_app.py beside this file), on the
// test X server and accessibility bus, driven through its standard input. The window sits at
// (200, 300), 400x120; the entry fills its top, the button lies below it.
//
// Another script beside it may stand in for it: terminal_app.py is a VTE terminal at the same
// place that prints what it would send its program.
class TextFieldApp {
public:
    explicit TextFieldApp(const std::string& script = "text_field_app.py");
    ~TextFieldApp();
    TextFieldApp(const TextFieldApp&) = delete;
    TextFieldApp& operator=(const TextFieldApp&) = delete;

    // The window is shown and the entry has the focus.
    bool waitReady() { return readLine() == "ready"; }
    // "entry", "button", "move X Y": true once the app has done it.
    bool command(const std::string& line);
    // The next line the app prints; empty when none came in time.
    std::string readLine(std::chrono::seconds timeout = std::chrono::seconds(30));

private:

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

}  // namespace brivel::test
