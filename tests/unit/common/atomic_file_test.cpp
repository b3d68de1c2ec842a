/*
 * Each test writes through write_file_atomic and then looks at the outcome on disk: content, mode,
 * owner, link count and the names left in the folder. The Scratch fixture gives every test its own
 * folder and removes it afterwards. After plain replacement come the cases where putting a new
 * file in place of the old would lose something or is impossible: hard links, foreign owners, a
 * file mounted on its own and a folder that takes no new names. Some need root or support from the
 * file system and skip themselves otherwise.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/errors.hpp"

namespace fs = std::filesystem;

namespace tolvane {
namespace {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolvane-atomic-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the buffer it is given, so the pattern has to be a
    // writable string of our own.
    root = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root, ec);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Counts the names directly in the folder, so a temporary file left behind shows up as one too
  // many.
  std::size_t entries() const { return std::distance(fs::directory_iterator(root), fs::directory_iterator{}); }
  fs::path root;
};

TEST_F(Scratch, ReplacesWholeFileWithModeAndLeavesNothingBeside) {
  const fs::path file = root / "out.json";
  // Longer than the new text on purpose: an overwrite that did not shorten the file would leave a
  // tail of the old content.
  write(file, "an older and much longer content");
  write_file_atomic(file, "{}", 0600);
  EXPECT_EQ(read(file), "{}");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(Scratch, EveryHardLinkSeesTheNewContent) {
  const fs::path file = root / "config.yaml", other = root / "kept-elsewhere.yaml";
  write(file, "server:\n  port: 1\n");
  fs::create_hard_link(file, other);
  // Renaming a new file over this name would leave the other name with the old content and bring
  // the link count down to 1. Both are checked below.
  write_file_atomic(file, "new", 0600);
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(read(other), "new");
  EXPECT_EQ(fs::hard_link_count(file), 2u);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(Scratch, AReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const fs::path file = root / "server_config.yaml";
  write(file, "old");
  // Gives the file an owner other than root, so that a replacement created by root and left as it
  // is would be noticed.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  write_file_atomic(file, "new", 0600);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read(file), "new");

  // a new file is the writer's own
  write_file_atomic(root / "fresh", "x", 0644);
  ASSERT_EQ(::stat((root / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(Scratch, AFileMountedOnItsOwnIsWrittenInto) {
  // the way a container is handed one file of the host's
  const fs::path host = root / "host.json", inside = root / "inside" / "results.json";
  fs::create_directories(inside.parent_path());
  write(host, "a longer old content than the new one");
  write(inside, "");
  if (::mount(host.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts need root in its own mount namespace";
  // Unmounts on every way out of the test body, and so before TearDown deletes the folder that
  // holds the mount point.
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{inside};
  // A mount point cannot be replaced by a rename, so the bytes have to go into the mounted file
  // itself. Reading them back through the host's path proves it.
  write_file_atomic(inside, "[1]", 0644);
  EXPECT_EQ(read(inside), "[1]");
  EXPECT_EQ(read(host), "[1]");
  EXPECT_EQ(std::distance(fs::directory_iterator(inside.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(Scratch, AFileInAFolderThatTakesNoNewNameIsWrittenInto) {
  const fs::path folder = root / "locked", file = folder / "results.json";
  fs::create_directories(folder);
  write(file, "a longer old content than the new one");
  // root may add names anywhere but to an immutable folder; anyone else is kept out by the mode
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The mode bits do not hold root back, so root needs the immutable flag, while for other users
  // mode 0555 is enough. Both stop new names in the folder but leave the existing file writable.
  const bool immutable = ::geteuid() == 0;
  if (immutable) {
    flags = FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      ::close(fd);
      GTEST_SKIP() << "this file system keeps no immutable flag";
    }
  } else {
    ::chmod(folder.c_str(), 0555);
  }
  write_file_atomic(file, "[1]", 0644);
  // Content and names are read while the folder is still locked but checked after it is unlocked,
  // because TearDown could not empty a locked folder.
  const std::string written = read(file);
  const auto names = std::distance(fs::directory_iterator(folder), fs::directory_iterator{});
  EXPECT_THROW(write_file_atomic(folder / "new.json", "x"), OSError);  // nothing to write into
  flags = 0;
  if (immutable) ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  else ::chmod(folder.c_str(), 0755);
  ::close(fd);
  EXPECT_EQ(written, "[1]");
  EXPECT_EQ(names, 1);
}

}  // namespace
}  // namespace tolvane
