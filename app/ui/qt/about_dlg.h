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

    QLineEdit *supportMailbox() const { return support_; }
    QLineEdit *sampleMailbox() const { return sample_; }
    QLabel *siteLink() const { return site_; }
    QPushButton *okButton() const { return ok_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PlatformServices &platform_;
    QLineEdit *support_;
    QLineEdit *sample_;
    QLabel *site_;
    QPushButton *ok_;
};

}  // namespace varnoq::app::qt
