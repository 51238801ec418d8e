/*
 * Tests the free functions names_no_file, open_descriptor and open_descriptor_at, which open a
 * path and return either a descriptor or the errno from the failed open. Each test gets a fresh
 * fixture, so every test works in its own temporary folder under root_. The last test makes a FIFO
 * open block, interrupts it with SIGALRM and checks that open_descriptor retries until a writer
 * arrives.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "system_file.hpp"
#include "temp_folder.hpp"

using namespace velkacq;
namespace fs = std::filesystem;

namespace {

class SystemFileTest : public ::testing::Test {
protected:
    const testing_support::TempFolder temp_{"file"};
    // Initialized from temp_, so it must stay declared after temp_.
    const fs::path root_ = temp_.path();
};

// Counts SIGALRM deliveries; atomic because the handler and the writer thread both touch it.
std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1); }

}  // namespace

TEST_F(SystemFileTest, PathWithNulNamesNoFileEvenWhenItsStartDoes) {
    const fs::path present = root_ / "present";
    std::ofstream(present) << "x";
    // The length 5 keeps the NUL; a plain std::string("\0tail") would stop at the NUL and append
    // nothing.
    const fs::path cut = present.native() + std::string("\0tail", 5);

    EXPECT_FALSE(names_no_file(present));
    EXPECT_TRUE(names_no_file(cut));
    EXPECT_TRUE(names_no_file(fs::path(std::string(1, '\0'))));

    const auto opened = open_descriptor(cut, O_RDONLY | O_CLOEXEC);
    ASSERT_FALSE(opened);
    // The NUL cut must not reach the system, or this would open "present".
    EXPECT_EQ(opened.error(), ENOENT);
}

TEST_F(SystemFileTest, OpenGivesTheDescriptorOrTheErrno) {
    const fs::path present = root_ / "present";
    std::ofstream(present) << "x";
    const auto file = open_descriptor(present, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(file);
    char byte = 0;
    EXPECT_EQ(::read(*file, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(*file);

    // Fixing umask at 022 makes the result predictable: 0640 & ~022 stays 0640, that is rw-r-----.
    const mode_t umask_before = ::umask(022);
    const auto created = open_descriptor(root_ / "new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    ::umask(umask_before);
    ASSERT_TRUE(created);
    ::close(*created);
    EXPECT_EQ(fs::status(root_ / "new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const std::pair<fs::path, int> failures[] = {
        {root_ / "missing", ENOENT},
        {root_ / "missing" / "below", ENOENT},
        {present / "below", ENOTDIR},
    };
    for (const auto& [path, error] : failures) {
        SCOPED_TRACE(path);
        const auto opened = open_descriptor(path, O_RDONLY | O_CLOEXEC);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), error);
    }
    const auto folder = open_descriptor(root_, O_WRONLY | O_CLOEXEC);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), EISDIR);
}

TEST_F(SystemFileTest, OpenAtFindsNamesInTheOpenFolder) {
    std::ofstream(root_ / "present") << "x";
    const auto dir = open_descriptor(root_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(dir);
    // The name is looked up relative to the open folder descriptor.
    const auto file = open_descriptor_at(*dir, "present", O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(file);
    if (file) ::close(*file);
    const auto missing = open_descriptor_at(*dir, "missing", O_RDONLY | O_CLOEXEC);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    ::close(*dir);
}

// Opening a FIFO for reading waits for a writer; a signal handled without
// SA_RESTART meanwhile interrupts the open, which must be tried again.
TEST_F(SystemFileTest, OpenInterruptedBySignalIsTriedAgain) {
    const fs::path fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct sigaction handler {};
    handler.sa_handler = count_alarm;
    sigemptyset(&handler.sa_mask);
    // No SA_RESTART, so the blocked open returns EINTR rather than resuming inside the kernel.
    handler.sa_flags = 0;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &handler, &previous), 0);
    alarms = 0;

    // The writer never takes the signal, so it lands on the open below.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // The new thread inherits this mask, and only the main thread unblocks it afterwards.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);
    std::thread writer([&] {
        // Waits for the interruption, then for the reader; never blocks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            // The writer waits for the alarm so the reader's open is still blocked when it fires;
            // a nonblocking write-open with no reader fails, hence the loop.
            if (alarms.load() > 0) fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd >= 0) ::close(fd);
    });
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr), 0);

    itimerval once{};
    // A one-shot 50 ms timer, since it_interval is left zero.
    once.it_value.tv_usec = 50'000;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &once, nullptr), 0);
    const auto opened = open_descriptor(fifo, O_RDONLY | O_CLOEXEC);
    // Joined before the old handler is restored, so no alarm reaches a missing handler.
    writer.join();
    ::sigaction(SIGALRM, &previous, nullptr);

    EXPECT_GE(alarms.load(), 1);
    // Success after at least one alarm shows the interrupted open was tried again.
    ASSERT_TRUE(opened) << "errno " << opened.error();
    ::close(*opened);
}
