// The main window (template 102) as a Qt dialog. It owns the logic
// (MainWindowLogic), forwards its events to it and carries out the logic's
// window changes, those of the scan worker on this window's thread and
// synchronously (blocking queued calls).
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <vector>

#include "app/main_window_view.h"
#include "app/trovel_logic.h"

class QLabel;
class QMessageBox;
class QPushButton;
class QTableWidget;

namespace varnoq::app::qt {

class BlinkButton;
class PathLine;

class CTrovelDlg : public QDialog, public MainWindowView {
    Q_OBJECT
public:
    CTrovelDlg(PlatformServices &platform, EngineCalls &engine, QWidget *parent = nullptr);
    // Ends every worker, then unloads the engine.
    ~CTrovelDlg() override;

    // The main window initialisation (start-up); call before exec().
    void initialise();

    MainWindowLogic &logic() { return *logic_; }
    QTableWidget *resultList() const { return resultList_; }
    PathLine *currentFileLine() const { return currentFile_; }
    QLabel *statusLine() const { return status_; }
    QPushButton *scanButton() const { return scan_; }
    QPushButton *stopButton() const { return stop_; }
    BlinkButton *aboutButton() const { return about_; }
    QTimer &blinkTimer() { return blinkTimer_; }
    // The equivalent of the system menu's About item (context menu).
    QAction *aboutMenuAction() const { return aboutAction_; }
    // Summary boxes shown for workers and not yet dismissed.
    std::vector<QMessageBox *> openWorkerBoxes() const;

    // ---- MainWindowView ----
    void appendAboutMenuItem(std::u16string_view text) override;
    StatementResult showStatementDialog() override;
    void setupResultList(std::span<const ColumnSpec> columns) override;
    void clearResultRows() override;
    void showAboutDialog() override;
    void setAboutCaption(std::u16string_view caption) override;
    bool drawAboutFrame(int frame) override;
    void stopBlinkTimer() override;
    void serveWindowUntil(const std::function<bool()> &done) override;
    int addResultRow(std::u16string_view name, std::u16string_view result, std::u16string_view path) override;
    void setCurrentFile(std::u16string_view text) override;
    void setStatus(std::u16string_view text) override;
    void enableScan(bool enabled) override;
    void enableStop(bool enabled) override;
    void showMessageBox(std::u16string_view caption, std::u16string_view text) override;
    void startBlinkTimer() override;

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // Runs f on this window's thread and returns when it has run.
    template <typename F>
    void onWindowThread(F &&f);

    PlatformServices &platform_;
    QTableWidget *resultList_;
    PathLine *currentFile_;
    QPushButton *scan_;
    QPushButton *stop_;
    BlinkButton *about_;
    QLabel *status_;
    QAction *aboutAction_ = nullptr;
    QTimer blinkTimer_;
    std::vector<QPointer<QMessageBox>> workerBoxes_;
    bool closing_ = false;
    bool centred_ = false;
    std::unique_ptr<MainWindowLogic> logic_;
};

}  // namespace varnoq::app::qt
