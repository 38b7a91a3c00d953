// Turns the paths named on the command line into the files to scan, in a
// fixed order: the arguments as given; inside a folder, entries sorted by
// name, each subfolder walked at its place (depth first). A symbolic link
// named on the command line is followed (to the file or folder it leads
// to, which is what is then reported); links met inside folders never are.
// No folder is entered twice (a bind mount of a folder, a loop of mounts).
// Only regular files are scanned, and every problem is an item of its own
// so the walk goes on.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "cli/outcome.h"
#include "platform/platform.h"

namespace varnoq::cli {

struct WalkItem {
    std::filesystem::path path;
    // Empty: a regular file to scan. Set: a finished outcome (an error or a
    // skip note) to report as it is.
    std::optional<Outcome> ready;
    // The file's size where the walk learnt it without a call of its own
    // (files named on the command line); 0 when not known.
    uint64_t sizeHint = 0;
};

struct WalkSettings {
    // Enter subfolders. Without it a named folder's own files are scanned.
    bool recursive = false;
    // A folder never entered (the --move-uncleanable folder).
    std::optional<std::filesystem::path> exclude;
    // Identity of a folder (platform::folderIdentity unless set; tests
    // inject mounts this way).
    std::function<std::optional<platform::FolderIdentity>(const std::filesystem::path &)> identify;
    // A folder's listing (platform::listFolder unless set; tests inject
    // listings without types, as some file systems give them).
    std::function<platform::FolderListing(const std::filesystem::path &)> list;
};

class Walker {
public:
    using Sink = std::function<void(WalkItem &&)>;

    Walker(WalkSettings settings, const std::atomic<bool> &stop) : settings_(std::move(settings)), stop_(stop) {}

    // One command-line argument.
    void walkArgument(const std::filesystem::path &path, const Sink &sink) const;

private:
    void walkNamed(const std::filesystem::path &path, const Sink &sink, bool followLink) const;
    void walkFolder(const std::filesystem::path &root, const Sink &sink) const;
    bool excluded(const std::filesystem::path &folder) const;

    WalkSettings settings_;
    const std::atomic<bool> &stop_;
};

}  // namespace varnoq::cli
