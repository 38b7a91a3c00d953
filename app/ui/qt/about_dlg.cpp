#include "app/ui/qt/about_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "app/platform_services.h"
#include "app/texts.h"
#include "app/ui/qt/qt_text.h"
#include "varnoq_app_settings.h"

namespace varnoq::app::qt {

namespace {

QLabel *label(QWidget *parent, const QString &text, const char *name, QRect where,
              Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop) {
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setAlignment(alignment);
    l->setGeometry(where);
    return l;
}

// Read-only, borderless, blue and underlined: the addresses look like links
// but are plain text that can be selected and copied.
QLineEdit *mailbox(QWidget *parent, std::u16string_view address, const char *name, QRect where) {
    auto *e = new QLineEdit(qs(address), parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setReadOnly(true);
    e->setFrame(false);
    e->setFocusPolicy(Qt::StrongFocus);
    QFont f;
    f.setFamilies({qs(text::kAboutFontFace), QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC")});
    // The original's font height 16 is the cell height; its em is about 14.
    f.setPixelSize(14);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    f.setUnderline(true);
    f.setStrikeOut(false);
    e->setFont(f);
    QPalette pal = e->palette();
    pal.setColor(QPalette::Text, QColor(0, 0, 255));
    pal.setColor(QPalette::Base, parent->palette().color(QPalette::Window));
    e->setPalette(pal);
    e->setGeometry(where);
    e->setCursorPosition(0);
    return e;
}

}  // namespace

CAboutDlg::CAboutDlg(PlatformServices &platform, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint), platform_(platform) {
    setObjectName(QStringLiteral("CAboutDlg"));
    setFixedSize(px(199), px(203));
    QFont f = font();
    f.setPixelSize(kDialogFontPixels);
    setFont(f);

    auto *picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("picture1013"));
    picture->setPixmap(QPixmap(QStringLiteral(":/varnoq/about.png")));
    picture->setGeometry(dlu(27, 7, 146, 73));
    picture->setAlignment(Qt::AlignCenter);

    label(this, qs(text::kAboutProduct), "product1005", dlu(35, 91, 124, 19), Qt::AlignHCenter | Qt::AlignTop);
    label(this, qs(settings::kMakerNotice), "notice1006", dlu(19, 112, 163, 18), Qt::AlignHCenter | Qt::AlignTop);
    label(this, qs(text::kSupportLabel), "label1014", dlu(17, 137, 44, 14), Qt::AlignLeft | Qt::AlignVCenter);
    label(this, qs(text::kSampleLabel), "label1015", dlu(17, 153, 43, 12), Qt::AlignLeft | Qt::AlignVCenter);
    label(this, qs(text::kSiteLabel), "label1016", dlu(17, 167, 41, 13), Qt::AlignLeft | Qt::AlignTop);

    support_ = mailbox(this, settings::kSupportMailbox, "mailbox1017", dlu(65, 137, 122, 14));
    sample_ = mailbox(this, settings::kSampleMailbox, "mailbox1018", dlu(65, 153, 121, 12));

    // One link; its text and target are the same address.
    const QString site = qs(settings::kMakerSite);
    site_ = label(this, QStringLiteral("<a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()), "link1020",
                   dlu(66, 167, 120, 10));
    site_->setTextFormat(Qt::RichText);
    site_->setOpenExternalLinks(false);
    site_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(site_, &QLabel::linkActivated, this,
            [this](const QString &link) { platform_.openUrl(link.toStdU16String()); });

    ok_ = new QPushButton(qs(text::kAboutOk), this);
    ok_->setObjectName(QStringLiteral("ok1"));
    ok_->setGeometry(dlu(72, 182, 50, 14));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    ok_->setFocus();
}

void CAboutDlg::paintEvent(QPaintEvent *event) {
    QDialog::paintEvent(event);
    QPainter p(this);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(palette().color(QPalette::Light));
    p.drawRect(rect().adjusted(1, 1, -2, -2));
}

}  // namespace varnoq::app::qt
