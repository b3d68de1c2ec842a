/*
 * Unpacks a tar or zip archive with libarchive, rewriting each member's name, links and mode
 * before it is written. Extraction reads one header at a time, turns the name into a path relative
 * to the destination, refuses device files and links that lead out, and then hands the entry to a
 * disk writer under an absolute path. The path helpers work on text alone and never look at the
 * disk. Links are therefore judged twice: by their text when met, and by where they really lead
 * once the whole tree exists. A refusal throws midway and leaves what was already unpacked, so the
 * caller must discard the folder.
 */
#include "mmc/safe_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Empty parts are kept, so "a//b" gives "a", "", "b" and an empty path gives one empty part. The
// result therefore has at least one element, which the pop_back on a link's parent relies on.
std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '/') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  return parts;
}

// Lexical normal form of a relative path inside the folder; nullopt when it climbs out of it.
std::optional<std::string> contained(const std::vector<std::string>& base, const std::string& relative) {
  // Starting from the folder that holds a link lets ".." be judged from there: base {"lib"} with
  // "../bin/x" gives "bin/x", while "../../x" pops an empty stack and gives nullopt. An empty
  // string is a valid result and means the root folder itself.
  std::vector<std::string> stack = base;
  for (const auto& part : split_components(relative)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  std::string joined;
  for (const auto& part : stack) joined += (joined.empty() ? "" : "/") + part;
  return joined;
}

std::string strip_leading_slashes(std::string name) {
  const auto first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

// A zip member's path with any drive, root and empty, "." and ".." components dropped.
std::string zip_member_path(std::string name) {
  // Backslashes become slashes before splitting, so "C:\..\a\b" turns into "C:/../a/b", loses its
  // drive and ends as "a/b". Unlike the tar path, ".." is dropped here rather than resolved or
  // refused.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.size() >= 2 && name[1] == ':') name = name.substr(2);
  std::string joined;
  for (const auto& part : split_components(name)) {
    if (part.empty() || part == "." || part == "..") continue;
    joined += (joined.empty() ? "" : "/") + part;
  }
  return joined;
}

[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw RuntimeError("refusing archive member " + member + ": " + why);
}

// Streams the current entry block by block. Passing each block's offset on keeps gaps of sparse
// files in place. Statuses below ARCHIVE_WARN are failures; a mere warning lets the copy go on, as
// it does for headers in extract_archive.
void copy_data(archive* reader, archive* writer, const std::string& member) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    if (status < ARCHIVE_WARN) throw RuntimeError("cannot read archive member " + member + ": " + archive_error_string(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      throw RuntimeError("cannot write archive member " + member + ": " + archive_error_string(writer));
    }
  }
}

// Every symbolic link unpacked below `root` must end inside it once the links it passes through are
// followed too: each link's own text is checked as it is unpacked, but one link can lead through another.
void check_links_stay_inside(const fs::path& root) {
  // The trailing slash stops a sibling such as "/x/tree2" from passing as a path below "/x/tree".
  // The root itself has no such slash, hence the separate equality test below.
  const std::string prefix = root.string() + "/";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_symlink()) continue;
    std::error_code error;
    // weakly_canonical follows the links that exist and accepts a missing tail, so a dangling link
    // is judged by where it would lead. A link loop yields an error and is refused.
    const fs::path resolved = fs::weakly_canonical(entry.path(), error);
    const std::string text = resolved.string();
    if (error || (text != root.string() && text.rfind(prefix, 0) != 0)) {
      refuse(fs::relative(entry.path(), root).string(), "link target lies outside the install directory");
    }
  }
}

}  // namespace

void extract_archive(const std::string& archive_path, const std::string& dest_dir) {
  // The match is case-sensitive, and the suffix also picks the rule set: tar names are resolved
  // and refused when they escape, zip names are cleaned.
  const bool is_tar = ends_with(archive_path, ".tar.gz") || ends_with(archive_path, ".tgz");
  const bool is_zip = !is_tar && ends_with(archive_path, ".zip");
  if (!is_tar && !is_zip) return;

  // Both libarchive handles are owned by smart pointers, so the many throws below still free them.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(reader.get());
  if (is_tar) {
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
  } else {
    archive_read_support_format_zip(reader.get());
  }
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw RuntimeError("cannot open archive " + archive_path + ": " + archive_error_string(reader.get()));
  }
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
  // ARCHIVE_EXTRACT_PERM applies the modes set below without the umask. Adding libarchive's flag
  // against absolute paths would reject the members, since each one is given an absolute name.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Members are checked above and placed by absolute path below the resolved folder, which holds no
  // symbolic link itself, so libarchive's refusal to write through links stays meaningful.
  fs::create_directories(dest_dir);
  // canonical needs an existing path, so the folder has to be created first.
  const std::string root = fs::canonical(dest_dir).string();

  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) throw RuntimeError("cannot read archive " + archive_path + ": " + archive_error_string(reader.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string member = raw_name ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const char* symlink = archive_entry_symlink(entry);

    std::string relative;
    if (is_tar) {
      // Leading slashes are stripped and the rest is resolved: "/a/../b" becomes "b", while "../b"
      // is refused.
      const auto inside = contained({}, strip_leading_slashes(member));
      if (!inside) refuse(member, "it would lie outside the install directory");
      relative = *inside;
    } else {
      relative = zip_member_path(member);
    }
    // Nothing is left for an entry naming the root itself, such as "./", so it is skipped.
    if (relative.empty()) continue;

    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
      refuse(member, "device files and pipes are not unpacked");
    }
    // The link field is tested apart from the file type. A tar hard link names another member
    // counted from the archive root, not from the link's own folder, so it is resolved against an
    // empty base and rewritten to the absolute place where that member was put.
    if (hardlink) {
      if (is_zip) refuse(member, "links are not unpacked from zip archives");
      const std::string target(hardlink);
      if (!target.empty() && target.front() == '/') refuse(member, "link target is absolute");
      const auto inside = contained({}, target);
      if (!inside || inside->empty()) refuse(member, "link target lies outside the install directory");
      archive_entry_set_hardlink(entry, (fs::path(root) / *inside).c_str());
    } else if (type == AE_IFLNK) {
      if (is_zip) refuse(member, "links are not unpacked from zip archives");
      const std::string target = symlink ? symlink : "";
      if (target.empty() || target.front() == '/') refuse(member, "link target is absolute");
      // A symbolic link is read from the folder that holds it, so the link's own name is taken off
      // first. The target text is only checked and stays relative in the unpacked tree.
      auto parent = split_components(relative);
      parent.pop_back();
      if (!contained(parent, target)) refuse(member, "link target lies outside the install directory");
    }

    if (type == AE_IFREG && !hardlink) {
      // Owner read and write are forced on; set-id, sticky and group/other write bits are cleared,
      // so 04775 becomes 0755. Without owner execute, the other execute bits go too: 0655 becomes
      // 0644. Zip modes are ignored and start from 0644.
      mode_t mode = archive_entry_perm(entry);
      if (is_zip) mode = 0644;
      mode |= 0600;
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX | 0022);
      if (!(mode & 0100)) mode &= ~static_cast<mode_t>(0011);
      archive_entry_set_perm(entry, mode);
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    }
    archive_entry_set_pathname(entry, (fs::path(root) / relative).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      throw RuntimeError("cannot unpack archive member " + member + ": " + archive_error_string(writer.get()));
    }
    if (type == AE_IFREG && archive_entry_size(entry) > 0) copy_data(reader.get(), writer.get(), member);
    // Finishing closes the file and applies its mode and times, so late write errors can surface
    // here.
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      throw RuntimeError("cannot unpack archive member " + member + ": " + archive_error_string(writer.get()));
    }
  }
  // This has to wait for the last member, because a link may lead through another one unpacked
  // after it.
  check_links_stay_inside(root);
}

}  // namespace tolvane::mmc
