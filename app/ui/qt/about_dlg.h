// The About dialog (template 100): picture, product and version, the
// maker's notice, two mailboxes and the maker's web site.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace varnoq::app {
class PlatformServices;
}

namespace varnoq::app::qt {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    CAboutDlg(PlatformServices &platform, QWidget *parent = nullptr);

    QLineEdit *supportMailbox() const { return m_support; }
    QLineEdit *sampleMailbox() const { return m_sample; }
    QLabel *siteLink() const { return m_site; }
    QPushButton *okButton() const { return m_ok; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PlatformServices &platform_;
    QLineEdit *m_support;
    QLineEdit *m_sample;
    QLabel *m_site;
    QPushButton *m_ok;
};

}  // namespace varnoq::app::qt
