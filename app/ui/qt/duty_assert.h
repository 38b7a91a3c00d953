// The statement dialog shown at every interactive start (template 130).
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace varnoq::app::qt {

class CDutyAssert : public QDialog {
    Q_OBJECT
public:
    // Result of Give up; Agree, Enter and Escape give the others.
    static constexpr int kGiveUp = 2;

    explicit CDutyAssert(QWidget *parent = nullptr);

    QPushButton *agreeButton() const { return agree_; }
    QPushButton *giveUpButton() const { return giveUp_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPushButton *agree_;
    QPushButton *giveUp_;
};

}  // namespace varnoq::app::qt
