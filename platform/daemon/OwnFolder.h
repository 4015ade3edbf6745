// The daemon's own folders (the runtime folder, the state folder and those inside them): used only
// when they belong to the daemon's user, are writable by nobody else and are not symbolic links;
// files in them are opened relative to the folder without following links.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "hostos_ipc/UniqueFd.h"

namespace hostosd {

// Holds the folder open, so that every later use names the folder that was checked, not whatever
// the path leads to by then. Any thread; an object is used by one thread at a time.
class OwnFolder {
  public:
    // Opens the folder at path, creating it with mode 0700 (and any missing parent with 0700) when
    // it does not exist. Refused, with why, when it is a symbolic link or no folder, belongs to
    // another user, or is writable by its group or others; a folder of the user that others may
    // only read is made private (0700).
    static std::optional<OwnFolder> open(const std::string& path, std::string& why);

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

    // The folder `name` inside this one, checked as open() checks (created 0700 when missing).
    std::optional<OwnFolder> folder(std::string_view name, std::string& why) const;
    // Opens the file `name` in this folder with flags (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND ...;
    // close-on-exec, non-blocking and O_NOFOLLOW are added). Refused, with why, when it is a
    // symbolic link or not a regular file, or belongs to another user.
    hostos::ipc::UniqueFd openFile(std::string_view name, int flags, std::string& why,
                                   mode_t mode = 0600) const;
    // The whole file `name` when it is at most maxBytes long; none, with why, otherwise (missing
    // included: why is then empty).
    std::optional<std::string> readFile(std::string_view name, std::size_t maxBytes,
                                        std::string& why) const;
    // Takes the exclusive lock file `name` (created 0600), held until the returned descriptor
    // closes; invalid, with why, when another process holds it.
    hostos::ipc::UniqueFd lock(std::string_view name, std::string& why) const;

  private:
    OwnFolder(std::string path, hostos::ipc::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    // Checks an opened folder; true or why.
    static bool acceptable(int fd, const std::string& path, std::string& why);

    std::string path_;
    hostos::ipc::UniqueFd fd_;
};

}  // namespace hostosd
