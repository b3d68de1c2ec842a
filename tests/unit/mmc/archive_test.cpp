/*
 * Writes small archives with libarchive, unpacks them with extract_archive inside a temporary home
 * and checks what reaches the disk. A tar archive with a member or link that would lead outside
 * the destination, or with a FIFO, must be refused with RuntimeError. Zip names are treated
 * differently: leading roots and dot-dots are dropped and the rest is unpacked below the
 * destination.
 */
#include "mmc/safe_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "test_support.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// The tests fill this by position, so the field order matters. An empty symlink or hardlink means
// that the entry is not a link of that kind.
struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string symlink;
  std::string hardlink;
  mode_t perm = 0644;
};

void write_archive(const fs::path& path, const std::vector<Member>& members, bool zip = false) {
  archive* writer = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
  }
  // ASSERT_EQ returns from this helper only, which is why the function is void. The calling test
  // carries on after such a failure.
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_filetype(entry, member.type);
    archive_entry_set_perm(entry, member.perm);
    if (!member.symlink.empty()) archive_entry_set_symlink(entry, member.symlink.c_str());
    if (!member.hardlink.empty()) archive_entry_set_hardlink(entry, member.hardlink.c_str());
    // The size goes into the header, so it must be set before the header is written. Links and
    // folders carry no data and need a size of 0.
    archive_entry_set_size(entry, member.type == AE_IFREG && member.hardlink.empty()
                                      ? static_cast<la_int64_t>(member.content.size())
                                      : 0);
    archive_write_header(writer, entry);
    if (member.type == AE_IFREG && !member.content.empty()) {
      archive_write_data(writer, member.content.data(), member.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

TEST(SafeArchive, RefusesMembersThatLeaveTheFolder) {
  // In the last case, up points from a/b to the destination itself. Read as plain text, up/../..
  // from a/b ends in a, still inside, but following up first and then climbing two levels ends
  // above the destination.
  const std::vector<std::vector<Member>> attacks = {
      {{"ok.txt", AE_IFREG, "fine"}, {"../escaped.txt", AE_IFREG, "bad"}},
      {{"a/../../escaped.txt", AE_IFREG, "bad"}},
      {{"link", AE_IFLNK, "", "../outside"}},
      {{"link", AE_IFLNK, "", "/etc/passwd"}},
      {{"hard", AE_IFREG, "", "", "../../escaped.txt"}},
      {{"fifo", AE_IFIFO}},
      {{"dir/link", AE_IFLNK, "", "../../x"}},
      // each link alone stays inside; followed one after the other they leave
      {{"a/b", AE_IFDIR}, {"a/b/up", AE_IFLNK, "", "../.."}, {"a/b/out", AE_IFLNK, "", "up/../.."}},
  };
  int index = 0;
  for (const auto& members : attacks) {
    TempHome home;
    const fs::path archive_path = home.root / "a.tar.gz";
    write_archive(archive_path, members);
    // The destination lies two levels deep, so a file that climbs one or two levels lands in a
    // folder that the checks below can inspect.
    const fs::path dest = home.root / "box" / "dest";
    fs::create_directories(dest);
    EXPECT_THROW(extract_archive(archive_path.string(), dest.string()), RuntimeError) << index;
    EXPECT_FALSE(fs::exists(home.root / "box" / "escaped.txt")) << index;
    EXPECT_FALSE(fs::exists(home.root / "escaped.txt")) << index;
    ++index;
  }
}

// Modes are cut to at most 0755: 04777 loses setuid and the write bits for group and others, and
// 0606 becomes 0604. The leading slash of the second member is dropped. The symlink target is
// relative to its own folder, the hard link target to the archive root.
TEST(SafeArchive, UnpacksOrdinaryTreeWithSafeModes) {
  TempHome home;
  const fs::path archive_path = home.root / "llama-b1-bin-ubuntu-x64.tar.gz";
  write_archive(archive_path, {{"build", AE_IFDIR, "", "", "", 0700},
                               {"/build/bin/llama-server", AE_IFREG, "#!/bin/sh\n", "", "", 04777},
                               {"build/bin/data.txt", AE_IFREG, "d", "", "", 0606},
                               {"build/bin/alias", AE_IFLNK, "", "llama-server"},
                               {"build/bin/hard", AE_IFREG, "", "", "build/bin/data.txt"}});
  const fs::path dest = home.root / "dest";
  fs::create_directories(dest);
  extract_archive(archive_path.string(), dest.string());
  struct stat info {};
  ASSERT_EQ(::stat((dest / "build/bin/llama-server").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest / "build/bin/data.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_TRUE(fs::is_symlink(dest / "build/bin/alias"));
  EXPECT_TRUE(fs::exists(dest / "build/bin/hard"));
}

TEST(SafeArchive, ZipPathsLoseRootsAndDotDots) {
  TempHome home;
  const fs::path archive_path = home.root / "llama-b1-bin-win-cpu-x64.zip";
  write_archive(archive_path, {{"../../evil/llama-server.exe", AE_IFREG, "MZ"}, {"/abs/x.dll", AE_IFREG, "d"}}, true);
  const fs::path dest = home.root / "dest";
  fs::create_directories(dest);
  extract_archive(archive_path.string(), dest.string());
  EXPECT_TRUE(fs::exists(dest / "evil" / "llama-server.exe"));
  EXPECT_TRUE(fs::exists(dest / "abs" / "x.dll"));
  EXPECT_FALSE(fs::exists(home.root / "evil"));
}

}  // namespace
}  // namespace tolvane::mmc
