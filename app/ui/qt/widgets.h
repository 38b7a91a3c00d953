// Two small controls of the main window: the About button that can show a
// blink frame over its face, and the sunken current-file line in red.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QPushButton>
#include <array>

namespace varnoq::app::qt {

class BlinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit BlinkButton(const QString &text, QWidget *parent = nullptr);
    // Paints frame 0-4 now (stretched over the button); false when the
    // button cannot be drawn on (hidden) or the picture is missing.
    bool showFrame(int frame);
    // Back to the normal face.
    void clearFrame();
    int frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::array<QPixmap, 5> frames_;
    int frame_ = -1;
};

class PathLine : public QFrame {
    Q_OBJECT
public:
    explicit PathLine(QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString text_;
};

}  // namespace varnoq::app::qt
