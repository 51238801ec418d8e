// A temporary folder for the tests that write files, removed with the object
// however the test ends (a failed ASSERT returns early, an exception unwinds),
// and at exit if the process leaves past its destructor.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velkacq::testing_support {

class TempFolder {
public:
    // A fresh folder named after `tag` in the system's temporary folder.
    explicit TempFolder(std::string_view tag = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("velkacq-" + std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
        live().add(this);
    }
    ~TempFolder() {
        live().drop(this);
        remove();
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    operator const std::filesystem::path&() const { return path_; }

    // Writes `bytes` to the file `name` in the folder, creating the folders
    // on the way; returns the file's path.
    std::filesystem::path write(const std::filesystem::path& name, std::span<const std::uint8_t> bytes) const {
        const auto target = path_ / name;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.good()) throw std::runtime_error("cannot write " + target.string());
        return target;
    }
    std::filesystem::path write(const std::filesystem::path& name, std::string_view text) const {
        return write(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

private:
    // The folders not yet removed. A threadsafe death test runs the test
    // again in a child that leaves through exit(), so no destructor removes
    // the folders the child made; this does, as the statics go. A child that
    // was forked without exec shares its parent's folders and leaves them.
    class Live {
    public:
        void add(const TempFolder* folder) {
            std::lock_guard lock(mutex_);
            folders_.push_back(folder);
        }
        void drop(const TempFolder* folder) {
            std::lock_guard lock(mutex_);
            std::erase(folders_, folder);
        }
        ~Live() {
            for (const TempFolder* folder : folders_)
                if (folder->owner_ == ::getpid()) folder->remove();
        }

    private:
        std::mutex mutex_;
        std::vector<const TempFolder*> folders_;
    };

    static Live& live() {
        static Live folders;
        return folders;
    }

    // Tests take permissions away to make reads fail: give them back first,
    // or the removal would stop at the first locked folder.
    void remove() const {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, ignored);
    }

    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
};

}  // namespace velkacq::testing_support
