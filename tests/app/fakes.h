// Fakes for the desktop logic: a platform with an in-memory file tree and
// temporary folder, a scripted engine and a recording main window. They share
// one event log, so that tests can check the order of what happened across
// them (worker stopped, files deleted, engine unloaded).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine_calls.h"
#include "app/main_window_view.h"
#include "app/platform_services.h"
#include "platform/platform.h"

namespace varnoq::app::testing {

// The fakes record every path as UTF-8 with "/" between its parts, on every
// OS, so that one test text names the same path on Linux and under Wine.
// A path's text is UTF-8 in the tests (a narrow Windows path would take the
// ANSI code page).
inline constexpr bool kBackslashSeparates = NativePath::preferred_separator == '\\';
inline std::string utf8(std::u16string_view s) { return varnoq::platform::toUtf8(s); }
// A backslash may be part of a file name on Linux, so the swap happens only where it separates
// parts: there C:\a\b.doc turns into C:/a/b.doc, elsewhere the text comes back as given.
inline std::u16string slashes(std::u16string s) {
    if constexpr (kBackslashSeparates) std::replace(s.begin(), s.end(), u'\\', u'/');
    return s;
}
// The text under which the fakes file a path in maps and events. It is not normalised: /a//b and
// /a/b are two keys, so a test must spell a path as the tested code forms it.
inline std::string key(const NativePath &path) { return utf8(slashes(varnoq::platform::toUtf16(path))); }
inline NativePath native(const std::string &text) { return NativePath(std::u8string(text.begin(), text.end())); }
inline std::u16string u16(const std::string &s) { return varnoq::platform::toUtf16(native(s)); }

// Events come from the test's thread and from workers alike, in the order in which add() got the
// mutex. Events are only ever appended, so positions found by separate searches can be compared.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Index of the first event equal to e (or beginning with it when prefix
    // is set); -1 when none.
    long indexOf(const std::string &e, bool prefix = false) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (prefix ? events_[i].rfind(e, 0) == 0 : events_[i] == e) return static_cast<long>(i);
        }
        return -1;
    }
    // Matches by prefix only: with "scan:/a", "scan:/b", "unload" the prefix "scan:" gives 1. The
    // index is lowered before the body runs, so three events are tried as 2, 1, 0 and an empty log
    // gives -1.
    long lastIndexOf(const std::string &prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = events_.size(); i-- > 0;) {
            if (events_[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        }
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Walks its own copy of a folder's entries, so a change to the tree does not disturb a listing
// already open. At the end, entry is left untouched.
class FakeListing final : public FolderListing {
public:
    explicit FakeListing(std::vector<FolderEntry> entries) : entries_(std::move(entries)) {}
    bool next(FolderEntry &entry) override {
        if (pos_ >= entries_.size()) return false;
        entry = entries_[pos_++];
        return true;
    }

private:
    std::vector<FolderEntry> entries_;
    std::size_t pos_ = 0;
};

// The set-up fields are read without a lock, so a test fills them in before it starts a worker.
// The mutex covers the sleeps, the listings opened, the trash, the launches and the addresses,
// which a worker or a detached thread may record.
class FakePlatform : public PlatformServices {
public:
    explicit FakePlatform(EventLog &log) : log_(log) {}
    // Joins in the destructor's body, while the members still exist for a routine that is running.
    // A routine that never ends would hang the test here.
    ~FakePlatform() override {
        for (auto &t : threads_) t.join();
    }

    // ---- set-up ----
    std::vector<std::u16string> arguments{u"varnoq"};
    InstanceGuard guard = InstanceGuard::Acquired;
    std::map<SignatureFile, std::vector<uint8_t>> resources;
    std::optional<NativePath> tempFolder = NativePath("/tmp/user");
    bool writesFail = false;
    std::vector<NativePath> roots;
    // A key with an empty list is a folder that opens and has nothing in it, while a folder
    // without a key cannot be opened at all.
    std::map<std::string, std::vector<FolderEntry>> tree;  // folder -> entries
    bool privilege = true;
    std::optional<std::vector<std::u16string>> programs = std::vector<std::u16string>{};
    std::optional<NativePath> executable;
    std::optional<int> updaterExit;
    bool runDetachedInline = true;

    // A file in folder (the folder is created in the tree on demand).
    void addFile(const std::string &folder, const std::string &name) {
        // Adds to the listing only: fileExists looks in files, not in the tree. Adding the same
        // name twice lists it twice.
        tree[folder].push_back(FolderEntry{native(name), EntryKind::File});
    }
    // Only the entry in the parent is made. After addFolder("/r", "sub"), opening /r/sub still
    // gives null until something like addFile("/r/sub", "a.doc") creates that key.
    void addFolder(const std::string &folder, const std::string &name) {
        tree[folder].push_back(FolderEntry{native(name), EntryKind::Folder});
    }

    // ---- results ----
    std::map<std::string, std::vector<uint8_t>> files;  // written or present
    std::optional<int> exitStatus;
    std::vector<uint32_t> sleeps;
    int localeCalls = 0;
    int detachedStarted = 0;
    std::vector<std::string> trashed;
    std::vector<std::string> opened;  // listings opened
    std::vector<std::pair<std::string, std::u16string>> launched;
    std::vector<std::u16string> urls;

    std::vector<std::u16string> commandLineArguments() override { return arguments; }
    InstanceGuard acquireInstanceGuard(std::u16string_view name) override {
        log_.add("guard:" + utf8(name));
        return guard;
    }
    void setChineseLocale() override { ++localeCalls; }
    // Records the status and returns, so in a test the caller's code after the exit call goes on
    // running.
    void exitProcess(int status) override {
        log_.add("exit:" + std::to_string(status));
        exitStatus = status;
    }
    void sleepMilliseconds(uint32_t ms) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps.push_back(ms);
    }
    void startDetachedThread(std::function<void()> routine) override {
        ++detachedStarted;
        // Logged before the routine starts, so this event comes ahead of whatever the routine
        // logs, inline or on a thread.
        log_.add("detached");
        if (runDetachedInline) {
            routine();
        } else {
            threads_.emplace_back(std::move(routine));
        }
    }
    std::optional<std::vector<uint8_t>> signatureResource(SignatureFile which) override {
        auto it = resources.find(which);
        if (it == resources.end()) return std::nullopt;
        return it->second;
    }
    std::optional<NativePath> temporaryFolder() override { return tempFolder; }
    bool writeWholeFile(const NativePath &path, const uint8_t *bytes, std::size_t count) override {
        // The attempt is logged before writesFail is looked at, so a failed write leaves an event
        // but no entry in files.
        log_.add("write:" + key(path));
        if (writesFail) return false;
        files[key(path)] = std::vector<uint8_t>(bytes, bytes + count);
        return true;
    }
    bool fileExists(const NativePath &path) override { return files.count(key(path)) != 0; }
    bool removeFile(const NativePath &path) override {
        // Only the file's name is logged, unlike the full path of a write: removing
        // /tmp/user/a.bin gives "remove:a.bin". The event comes even when no such file was there;
        // the returned bool tells the two cases apart.
        log_.add("remove:" + key(path.filename()));
        return files.erase(key(path)) != 0;
    }
    std::vector<NativePath> scanRoots() override { return roots; }
    std::unique_ptr<FolderListing> openListing(const NativePath &folder) override {
        std::lock_guard<std::mutex> lock(mutex_);
        opened.push_back(key(folder));
        auto it = tree.find(key(folder));
        if (it == tree.end()) return nullptr;
        return std::make_unique<FakeListing>(it->second);
    }
    std::u16string displayText(const NativePath &path) override { return varnoq::platform::toUtf16(path); }
    bool moveToTrash(const NativePath &path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.add("trash:" + key(path));
        trashed.push_back(key(path));
        return true;
    }
    bool enableDebugPrivilege() override { return privilege; }
    std::optional<std::vector<std::u16string>> runningProgramNames() override { return programs; }
    std::optional<NativePath> executablePath() override { return executable; }
    std::u16string updaterFileName() override { return u"qzupdate"; }
    std::optional<int> runAndWait(const NativePath &program, const std::u16string &commandLine) override {
        std::lock_guard<std::mutex> lock(mutex_);
        launched.emplace_back(key(program), commandLine);
        return updaterExit;
    }
    void openUrl(const std::u16string &address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.add("url:" + utf8(address));
        urls.push_back(address);
    }
    void showMessage(std::u16string_view caption, std::u16string_view text) override {
        log_.add("message:" + utf8(caption) + ":" + utf8(text));
    }

private:
    EventLog &log_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// One scripted answer of the engine.
struct Answer {
    // The defaults describe a clean file, which is also what a path with no script gets. With
    // another status the two answer bytes are not used.
    int32_t status = ENGINE_OK;
    uint8_t detected = 0;
    uint8_t cleaned = 0;
};

class FakeEngine : public EngineCalls {
public:
    explicit FakeEngine(EventLog &log) : log_(log) {}

    int32_t loadStatus = ENGINE_OK;
    // Answers per full path, consumed in order; the last one repeats.
    std::map<std::string, std::deque<Answer>> script;
    // Called at the start of every scan (on the worker thread).
    std::function<void(const std::string &)> onScan;
    // Like the engine: a scan whose cancel flag is set (by onScan, say)
    // ends with ENGINE_E_CANCELLED instead of its scripted answer.
    bool honoursCancel = false;
    // When set, answers a file's whole clean-and-rescan with a report the
    // scripted passes cannot give (a re-scan that refused a changed file).
    std::function<int32_t(const std::string &, ScanResult &, CleanReport &)> cleanReport;

    struct Call {
        std::string path;   // as the fakes record paths
        NativePath native;  // as the worker formed it
        uint32_t requestFlags;
        uint32_t flags;
        bool zeroed;  // bytes 0-69 were zero when the worker handed the record
    };
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int callsFor(const std::string &path) const {
        int n = 0;
        for (const Call &c : calls()) n += c.path == path;
        return n;
    }
    std::vector<std::pair<std::string, std::string>> loads;
    int unloads = 0;
    std::atomic<bool> cancelPassed{false};  // the last scan was given a cancel flag

    int32_t loadFiles(const NativePath &index, const NativePath &signatures) override {
        log_.add("load");
        loads.emplace_back(key(index), key(signatures));
        return loadStatus;
    }
    int32_t scanFile(const NativePath &path, ScanResult &result, uint32_t flags,
                     const std::atomic<bool> *cancel) override {
        const std::string name = key(path);
        // Runs before the call is recorded and with the mutex free, so the hook may block, set the
        // cancel flag or ask calls() itself; the current scan is not in that list yet.
        if (onScan) onScan(name);
        cancelPassed = cancel != nullptr;
        bool zeroed = true;
        const auto *raw = reinterpret_cast<const uint8_t *>(&result);
        // Has to look before the answer fields are cleared below, or leftovers from an earlier
        // file would go unseen.
        for (std::size_t i = 0; i < 70; ++i) zeroed = zeroed && raw[i] == 0;
        Answer a;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(Call{name, path, result.requestFlags, flags, zeroed});
            auto it = script.find(name);
            if (it != script.end() && !it->second.empty()) {
                a = it->second.front();
                // With a script of detected, then clean, the first scan takes the detected answer
                // and every later one the clean answer, as the last is never removed.
                if (it->second.size() > 1) it->second.pop_front();
            }
        }
        log_.add("scan:" + name);
        // Like the engine: the answer fields are cleared first.
        result.detected = 0;
        result.cleaned = 0;
        result.virusId = 0;
        result.virusName[0] = '\0';
        // Checked after the call was recorded and the script advanced, so a cancelled scan still
        // counts in calls() and uses up its answer. The result keeps the cleared fields, as it
        // does for a failing status below.
        if (honoursCancel && cancel != nullptr && cancel->load()) return ENGINE_E_CANCELLED;
        if (a.status != ENGINE_OK) return a.status;
        result.detected = a.detected;
        result.cleaned = a.cleaned;
        return ENGINE_OK;
    }
    int32_t cleanFile(const NativePath &path, ScanResult &result, const std::atomic<bool> *cancel,
                      CleanReport &report) override {
        // Without the hook the base class does the work. With it the file gets one "clean:" event,
        // and this method adds no scan to calls().
        if (!cleanReport) return EngineCalls::cleanFile(path, result, cancel, report);
        log_.add("clean:" + key(path));
        return cleanReport(key(path), result, report);
    }
    int32_t unload() override {
        log_.add("unload");
        ++unloads;
        return ENGINE_OK;
    }

private:
    EventLog &log_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

struct Row {
    std::u16string name, result, path;
    bool operator==(const Row &) const = default;
};

// Calls arrive directly on the caller's thread, the worker's included, so the rows, texts and
// boxes are read back through locked methods that return copies.
class FakeView : public MainWindowView {
public:
    explicit FakeView(EventLog &log) : log_(log) {}

    StatementResult statement = StatementResult::Continue;
    bool drawable = true;
    // When set, a message box blocks until release() is called.
    bool boxesBlock = false;

    void appendAboutMenuItem(std::u16string_view text) override { log_.add("menu:" + utf8(text)); }
    StatementResult showStatementDialog() override {
        log_.add("statement");
        return statement;
    }
    void setupResultList(std::span<const ColumnSpec> c) override {
        log_.add("columns");
        std::lock_guard<std::mutex> lock(mutex_);
        columns.assign(c.begin(), c.end());
    }
    void clearResultRows() override {
        log_.add("clear");
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.clear();
    }
    void showAboutDialog() override { log_.add("about-dialog"); }
    void setAboutCaption(std::u16string_view caption) override {
        log_.add("caption:" + utf8(caption));
        aboutCaption = caption;
    }
    bool drawAboutFrame(int frame) override {
        log_.add("frame:" + std::to_string(frame));
        if (drawable) frames.push_back(frame);
        return drawable;
    }
    void stopBlinkTimer() override { log_.add("timer-stop"); }
    // Nothing needs serving, because the worker calls this view directly and not through a message
    // queue. It only polls done, and holds the caller until the condition comes true.
    void serveWindowUntil(const std::function<bool()> &done) override {
        log_.add("serve");
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int addResultRow(std::u16string_view name, std::u16string_view result, std::u16string_view path) override {
        log_.add("row:" + utf8(result) + ":" + utf8(slashes(std::u16string(path))));
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(Row{std::u16string(name), std::u16string(result), slashes(std::u16string(path))});
        return static_cast<int>(rows_.size()) - 1;
    }
    // Keeps only the latest text and logs nothing, so the event log does not show when the current
    // file changed.
    void setCurrentFile(std::u16string_view text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        currentFile_ = slashes(std::u16string(text));
    }
    void setStatus(std::u16string_view text) override {
        log_.add("status:" + utf8(text));
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = text;
    }
    void enableScan(bool e) override {
        log_.add(e ? "scan-on" : "scan-off");
        scanEnabled = e;
    }
    void enableStop(bool e) override {
        log_.add(e ? "stop-on" : "stop-off");
        stopEnabled = e;
    }
    void showMessageBox(std::u16string_view caption, std::u16string_view text) override {
        log_.add("box:" + utf8(caption) + ":" + utf8(text));
        std::unique_lock<std::mutex> lock(mutex_);
        // Recorded before the wait, so a test can read the text of a box that is still open.
        boxes_.emplace_back(caption, text);
        if (boxesBlock) {
            ++waiting_;
            // The wait gives the mutex up, so rows(), boxes() and release() work meanwhile.
            // Releases are counted: with two boxes waiting, one release() wakes both, the first to
            // get the mutex takes the count from 1 to 0 and the other sleeps on.
            cv_.wait(lock, [this] { return released_ > 0; });
            --released_;
            --waiting_;
        }
    }
    void startBlinkTimer() override { log_.add("timer-start"); }

    // ---- for the tests ----
    int waitingBoxes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        cv_.notify_all();
    }
    std::vector<Row> rows() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_;
    }
    std::u16string status() {
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }
    std::u16string currentFile() {
        std::lock_guard<std::mutex> lock(mutex_);
        return currentFile_;
    }
    std::vector<std::pair<std::u16string, std::u16string>> boxes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return boxes_;
    }

    std::vector<ColumnSpec> columns;
    std::u16string aboutCaption;
    std::vector<int> frames;
    // Both start enabled, the state of the buttons before start-up has set them. Atomic because
    // the test may read them while another thread switches them.
    std::atomic<bool> scanEnabled{true};
    std::atomic<bool> stopEnabled{true};

private:
    EventLog &log_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Row> rows_;
    std::u16string status_, currentFile_;
    std::vector<std::pair<std::u16string, std::u16string>> boxes_;
    int waiting_ = 0;
    int released_ = 0;
};

}  // namespace varnoq::app::testing
