// Waiting out the file system's clock tick, for tests that need a change to
// show in a file's change time.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velkacq::testing_support {

// Waits until a file made now next to `file` gets a later change time than
// `file` has, so that the next change of `file` moves its change time. On a
// file system with a coarse clock, changes within one tick keep it equal.
// False when the clock did not move within a few seconds.
inline bool wait_past_change_time(const std::filesystem::path& file) {
    struct stat changed {};
    if (::stat(file.c_str(), &changed) != 0) return false;
    const std::filesystem::path probe = file.parent_path() / ".clock probe";
    bool moved = false;
    for (int tries = 0; tries < 5000 && !moved; ++tries) {
        std::filesystem::remove(probe);
        std::ofstream(probe).put('x');
        struct stat now {};
        if (::stat(probe.c_str(), &now) != 0) break;
        moved = now.st_ctim.tv_sec > changed.st_ctim.tv_sec ||
                (now.st_ctim.tv_sec == changed.st_ctim.tv_sec && now.st_ctim.tv_nsec > changed.st_ctim.tv_nsec);
        if (!moved) ::usleep(1000);
    }
    std::filesystem::remove(probe);
    return moved;
}

}  // namespace velkacq::testing_support
