#include "cli/walk.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace varnoq::cli {

namespace fs = std::filesystem;

namespace {

WalkItem readyItem(const fs::path &path, Status status, std::string message) {
    Outcome outcome;
    outcome.path = path;
    outcome.status = status;
    outcome.message = std::move(message);
    WalkItem item;
    item.path = path;
    item.ready = std::move(outcome);
    return item;
}

struct Entry {
    fs::path path;
    fs::path::string_type name;  // the last component, for sorting
    fs::file_type type = fs::file_type::unknown;
};

// One open level of the walk: a folder's entries, sorted, and how far we are.
struct Level {
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// Reads a whole folder (its entries' own types, links not followed). A
// folder that cannot be opened, or whose listing breaks off, gives an error
// item; the entries read before the break are still walked. `listing`
// keeps the identity of the folder opened.
Level listFolder(const fs::path &folder, const platform::FolderListing &listing, const Walker::Sink &sink) {
    Level level;
    if (listing.openError) {
        sink(readyItem(folder, Status::Error, "cannot open folder: " + listing.openError.message()));
        return level;
    }
    level.entries.reserve(listing.entries.size());
    for (const platform::ListedEntry &listed : listing.entries) {
        Entry entry;
        entry.path = folder / listed.name;
        entry.name = listed.name;
        // The entry's own type as the listing reports it (links not
        // followed); only where the file system gives no type is the entry
        // examined with a call of its own.
        switch (listed.type) {
        case platform::ListedType::Regular: entry.type = fs::file_type::regular; break;
        case platform::ListedType::Directory: entry.type = fs::file_type::directory; break;
        case platform::ListedType::Symlink: entry.type = fs::file_type::symlink; break;
        case platform::ListedType::Other: entry.type = fs::file_type::unknown; break;
        case platform::ListedType::Unknown: {
            std::error_code typeError;
            entry.type = fs::symlink_status(entry.path, typeError).type();
            if (typeError) {
                sink(readyItem(entry.path, Status::Error, "cannot examine: " + typeError.message()));
                continue;
            }
            break;
        }
        }
        level.entries.push_back(std::move(entry));
    }
    if (listing.listError) sink(readyItem(folder, Status::Error, "cannot list folder: " + listing.listError.message()));
    std::sort(level.entries.begin(), level.entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return level;
}

}  // namespace

bool Walker::excluded(const fs::path &folder) const {
    if (!settings_.exclude) return false;
    std::error_code ec;
    return fs::equivalent(folder, *settings_.exclude, ec) && !ec;
}

void Walker::walkArgument(const fs::path &path, const Sink &sink) const { walkNamed(path, sink, true); }

void Walker::walkNamed(const fs::path &path, const Sink &sink, bool followLink) const {
    std::error_code ec;
    const std::optional<platform::PathEntry> st = platform::examinePath(path, ec);
    if (ec) {
        sink(readyItem(path, Status::Error, "cannot examine: " + ec.message()));
        return;
    }
    if (!st) {
        sink(readyItem(path, Status::Error, "no such file or folder"));
        return;
    }
    switch (st->type) {
    case platform::ListedType::Regular: {
        WalkItem item;
        item.path = path;
        item.sizeHint = st->size;
        sink(std::move(item));
        return;
    }
    case platform::ListedType::Directory:
        if (excluded(path)) {
            sink(readyItem(path, Status::Skipped, "the --move-uncleanable folder"));
            return;
        }
        walkFolder(path, sink);
        return;
    case platform::ListedType::Symlink: {
        if (!followLink) {  // the target became a link again meanwhile
            sink(readyItem(path, Status::Skipped, "symbolic link not followed"));
            return;
        }
        // Named by the user: followed, as other scanners do. The walk goes
        // on from the file or folder it leads to, under the name it
        // resolves to, since the scan itself never follows a link.
        std::error_code linkError;
        const fs::path target = fs::canonical(path, linkError);
        if (linkError) {
            sink(readyItem(path, Status::Error, "link leads nowhere: " + linkError.message()));
            return;
        }
        walkNamed(target, sink, false);
        return;
    }
    default:
        sink(readyItem(path, Status::Skipped, "not a regular file"));
        return;
    }
}

void Walker::walkFolder(const fs::path &root, const Sink &sink) const {
    // Every folder entered is remembered by its identity: the same folder
    // seen again (bind mounted into the tree, or a mount loop, whose
    // repeats would otherwise grow as 2^k) is not entered again.
    // The identity comes from the folder opened for its listing (no call
    // of its own); a folder that cannot be opened is looked up by name.
    std::set<std::pair<uint64_t, uint64_t>> entered;
    auto enter = [&](const fs::path &folder, const platform::FolderListing &listing) {
        const auto id = settings_.identify           ? settings_.identify(folder)
                        : listing.openError ? platform::folderIdentity(folder)
                                            : listing.identity;
        return !id || entered.insert({id->volume, id->file}).second;
    };
    const platform::FolderListing rootListing = settings_.list ? settings_.list(root) : platform::listFolder(root);
    enter(root, rootListing);
    // An explicit stack of open levels: the depth of a tree never becomes
    // depth of the call stack.
    std::vector<Level> stack;
    stack.push_back(listFolder(root, rootListing, sink));
    while (!stack.empty()) {
        if (stop_.load()) return;
        Level &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        Entry entry = std::move(top.entries[top.next++]);
        switch (entry.type) {
        case fs::file_type::regular: {
            WalkItem item;
            item.path = std::move(entry.path);
            sink(std::move(item));
            break;
        }
        case fs::file_type::directory:
            if (settings_.recursive && !excluded(entry.path)) {
                const platform::FolderListing listing =
                    settings_.list ? settings_.list(entry.path) : platform::listFolder(entry.path);
                if (!enter(entry.path, listing)) {
                    sink(readyItem(entry.path, Status::Skipped, "folder already walked (a mount)"));
                    break;
                }
                Level level = listFolder(entry.path, listing, sink);
                stack.push_back(std::move(level));  // `top` is not used after this
            }
            break;
        default: {
            // Symbolic links (to files or folders), FIFOs, sockets, devices:
            // never opened, so nothing can block or lead outside the tree.
            // Counted, not printed.
            WalkItem item = readyItem(entry.path, Status::Skipped,
                                      entry.type == fs::file_type::symlink ? "symbolic link not followed"
                                                                           : "not a regular file");
            item.ready->silent = true;
            sink(std::move(item));
            break;
        }
        }
    }
}

}  // namespace varnoq::cli
