#include "app/ui/qt/widgets.h"

#include <QPainter>
#include <QTextOption>

namespace varnoq::app::qt {

BlinkButton::BlinkButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {
    for (std::size_t i = 0; i < frames_.size(); ++i)
        frames_[i] = QPixmap(QStringLiteral(":/varnoq/blink%1.png").arg(i + 1));
}

bool BlinkButton::showFrame(int frame) {
    if (frame < 0 || frame >= static_cast<int>(frames_.size())) return false;
    if (!isVisible() || frames_[static_cast<std::size_t>(frame)].isNull()) return false;
    frame_ = frame;
    // Painted at once: the frames follow each other 10 ms apart on this
    // thread, with no event loop turn between them.
    repaint();
    return true;
}

void BlinkButton::clearFrame() {
    if (frame_ < 0) return;
    frame_ = -1;
    update();
}

void BlinkButton::paintEvent(QPaintEvent *event) {
    if (frame_ < 0) {
        QPushButton::paintEvent(event);
        return;
    }
    // The whole picture stretched over the button, pixels copied unchanged.
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawPixmap(rect(), frames_[static_cast<std::size_t>(frame_)]);
}

PathLine::PathLine(QWidget *parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor(255, 0, 0));
    setPalette(pal);
}

void PathLine::setText(const QString &text) {
    text_ = text;
    update();
}

void PathLine::paintEvent(QPaintEvent *event) {
    QFrame::paintEvent(event);
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    // A path has few blanks: break it anywhere rather than run out of the box.
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    p.drawText(QRectF(contentsRect().adjusted(2, 1, -2, -1)), text_, option);
}

}  // namespace varnoq::app::qt
