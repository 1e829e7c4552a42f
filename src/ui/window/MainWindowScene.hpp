#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

class QQmlEngine;

namespace brivel::ui {

// The program's one main window, "Mirrova": made the first time it opens, shown again (never a
// second one) each time it is asked for. Closing it hides it and discards its content, so nothing
// a view started (the sign-in view's link polling) goes on in the background, and the next open
// starts from fresh views. Ctrl+Q in it quits the program, as the tray menu's Quit does: on a
// desktop without a tray it is the one way out. Main queue (the GUI thread) only.
class MainWindowScene : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultWidth = 900;
    static constexpr int defaultHeight = 600;
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 520;

    // Views are made by `engine`, which outlives this.
    explicit MainWindowScene(QQmlEngine& engine, QObject* parent = nullptr);
    ~MainWindowScene() override;

    // Shows the window with its content, raises it above the others and gives it the keyboard.
    void open();
    // The window once it was first opened (it stays, hidden, after a close); else null.
    QQuickWindow* window() const { return window_.get(); }
    // The window's views while it is open; null after a close.
    QQuickItem* content() const { return content_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeContent();
    void discardContent();

    QQmlEngine& engine_;
    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> content_;
};

}  // namespace brivel::ui
