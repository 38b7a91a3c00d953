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
    void Initialise();

    MainWindowLogic &logic() { return *m_logic; }
    QTableWidget *resultList() const { return m_resultList; }
    PathLine *currentFileLine() const { return m_currentFile; }
    QLabel *statusLine() const { return m_status; }
    QPushButton *scanButton() const { return m_scan; }
    QPushButton *stopButton() const { return m_stop; }
    BlinkButton *aboutButton() const { return m_about; }
    QTimer &blinkTimer() { return m_blinkTimer; }
    // The equivalent of the system menu's About item (context menu).
    QAction *aboutMenuAction() const { return m_aboutAction; }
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
    QTableWidget *m_resultList;
    PathLine *m_currentFile;
    QPushButton *m_scan;
    QPushButton *m_stop;
    BlinkButton *m_about;
    QLabel *m_status;
    QAction *m_aboutAction = nullptr;
    QTimer m_blinkTimer;
    std::vector<QPointer<QMessageBox>> m_workerBoxes;
    bool m_closing = false;
    bool m_centred = false;
    std::unique_ptr<MainWindowLogic> m_logic;
};

}  // namespace varnoq::app::qt
