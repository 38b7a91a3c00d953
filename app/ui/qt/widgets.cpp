#include "app/ui/qt/widgets.h"

#include <QPainter>
#include <QTextOption>

namespace varnoq::app::qt {

BlinkButton::BlinkButton(const QString &text, QWidget *parent) : QPushButton(text, parent) {
    for (std::size_t i = 0; i < m_frames.size(); ++i)
        m_frames[i] = QPixmap(QStringLiteral(":/varnoq/blink%1.png").arg(i + 1));
}

bool BlinkButton::showFrame(int frame) {
    if (frame < 0 || frame >= static_cast<int>(m_frames.size())) return false;
    if (!isVisible() || m_frames[static_cast<std::size_t>(frame)].isNull()) return false;
    m_frame = frame;
    // Painted at once: the frames follow each other 10 ms apart on this
    // thread, with no event loop turn between them.
    repaint();
    return true;
}

void BlinkButton::clearFrame() {
    if (m_frame < 0) return;
    m_frame = -1;
    update();
}

void BlinkButton::paintEvent(QPaintEvent *event) {
    if (m_frame < 0) {
        QPushButton::paintEvent(event);
        return;
    }
    // The whole picture stretched over the button, pixels copied unchanged.
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawPixmap(rect(), m_frames[static_cast<std::size_t>(m_frame)]);
}

PathLine::PathLine(QWidget *parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor(255, 0, 0));
    setPalette(pal);
}

void PathLine::setText(const QString &text) {
    m_text = text;
    update();
}

void PathLine::paintEvent(QPaintEvent *event) {
    QFrame::paintEvent(event);
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    // A path has few blanks: break it anywhere rather than run out of the box.
    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    p.drawText(QRectF(contentsRect().adjusted(2, 1, -2, -1)), m_text, option);
}

}  // namespace varnoq::app::qt
