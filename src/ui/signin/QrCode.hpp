#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace brivel::ui {

// A QR code of `text` (UTF-8, error correction M), dark modules on a transparent ground, drawn
// with whole-pixel modules centred in the item so that every edge is hard and a camera reads it
// at any size the item is given. The white ground and its margin (the quiet zone) are the
// owner's: the item draws only inside its bounds.
class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Whether the text gave a code (an empty or too long text gives none).
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)
    // Modules per side, 0 without a code.
    Q_PROPERTY(int modules READ modules NOTIFY textChanged)

public:
    explicit QrCode(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    bool valid() const { return width_ > 0; }
    int modules() const { return width_; }

    void paint(QPainter* painter) override;

    // The modules of `text`, row by row (true: dark), and their count per side; nothing when
    // the text gives no code.
    struct Matrix {
        int width = 0;
        std::vector<bool> dark;
    };
    static Matrix encode(const QString& text);

Q_SIGNALS:
    void textChanged();

private:
    QString text_;
    int width_ = 0;
    std::vector<bool> dark_;
};

}  // namespace brivel::ui
