#include "app/ui/qt/duty_assert.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "app/texts.h"
#include "app/ui/qt/qt_text.h"

namespace varnoq::app::qt {

namespace {
constexpr double kScale = kPixelsPerUnit8pt;
}

CDutyAssert::CDutyAssert(QWidget *parent)
    // A modal frame without title bar or close box.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint) {
    setObjectName(QStringLiteral("CDutyAssert"));
    setModal(true);
    setFixedSize(px(308, kScale), px(111, kScale));
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);

    auto *heading = new QLabel(qs(text::kStatementHeading), this);
    heading->setObjectName(QStringLiteral("heading1005"));
    heading->setAlignment(Qt::AlignCenter);
    QFont hf = f;
    hf.setPixelSize(16);
    hf.setBold(true);
    heading->setFont(hf);
    heading->setGeometry(dlu(0, 6, 308, 14, kScale));

    auto *statement = new QLabel(qs(text::kStatementText), this);
    statement->setObjectName(QStringLiteral("statement1006"));
    statement->setWordWrap(true);
    statement->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    statement->setGeometry(dlu(14, 24, 280, 40, kScale));

    auto *instruction = new QLabel(qs(text::kStatementInstruction), this);
    instruction->setObjectName(QStringLiteral("instruction"));
    instruction->setAlignment(Qt::AlignCenter);
    instruction->setGeometry(dlu(0, 68, 308, 12, kScale));

    agree_ = new QPushButton(qs(text::kAgreeButton), this);
    agree_->setObjectName(QStringLiteral("agree1022"));
    agree_->setGeometry(dlu(86, 86, 56, 16, kScale));
    giveUp_ = new QPushButton(qs(text::kGiveUpButton), this);
    giveUp_->setObjectName(QStringLiteral("giveUp1021"));
    giveUp_->setGeometry(dlu(166, 86, 56, 16, kScale));
    agree_->setDefault(true);
    agree_->setFocus();

    connect(agree_, &QPushButton::clicked, this, &QDialog::accept);
    connect(giveUp_, &QPushButton::clicked, this, [this] { done(kGiveUp); });
}

void CDutyAssert::paintEvent(QPaintEvent *event) {
    QDialog::paintEvent(event);
    // Without a title bar the window manager may draw no border: draw the
    // modal frame ourselves.
    QPainter p(this);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(palette().color(QPalette::Light));
    p.drawRect(rect().adjusted(1, 1, -2, -2));
}

}  // namespace varnoq::app::qt
