// File confinement for names that documents supply. The canonical form of a
// path (links followed) decides where an existing file really is; for a file
// that does not exist yet the joined text is judged, and the part of it that
// does exist is resolved too, so a link on the way cannot lead out.
#include "kivo/confine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kivo {
namespace {

namespace fs = std::filesystem;

bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

bool skippable(const fs::path& component) {
  const std::string& s = component.native();
  return s.empty() || s == ".";
}

// Whether `base`'s components are a prefix of `p`'s, ignoring empty and "."
// components (trailing separators, "./"), so /a/b holds /a/b/c and /a/b
// itself but not /a/bc.
bool within(const fs::path& p, const fs::path& base) {
  auto it = p.begin();
  const auto end = p.end();
  for (const fs::path& b : base) {
    if (skippable(b)) continue;
    while (it != end && skippable(*it)) ++it;
    if (it == end || it->native() != b.native()) return false;
    ++it;
  }
  return true;
}

std::string quoted(std::string_view prefix, std::string_view requested) {
  std::string out;
  out.reserve(prefix.size() + requested.size() + 2);
  out.append(prefix);
  out.append(requested);
  out.push_back('\'');
  return out;
}

std::string escapes(std::string_view requested) {
  return quoted("SECURITY: path escapes base directory: '", requested);
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::expected<std::filesystem::path, std::string> jail_path(std::string_view base,
                                                            std::string_view requested) {
  if (!requested.empty() && (requested[0] == '/' || requested[0] == '\\')) {
    return std::unexpected(quoted("SECURITY: rooted paths are not allowed: '", requested));
  }
  // An empty base names the working directory, as "." does; taken literally
  // it would have no components and so would hold every path.
  const fs::path base_text(base.empty() ? std::string_view(".") : base);
  std::error_code ec;
  fs::path root = fs::canonical(base_text, ec);
  if (ec) root = base_text;  // a missing base is used as written
  const fs::path joined = requested.empty() ? root : root / fs::path(requested);

  // A NUL byte would cut the name short at the system call and so name some
  // other file; such a path cannot exist, so only the text rules apply.
  if (!has_nul(requested)) {
    fs::path canon = fs::canonical(joined, ec);
    if (!ec) {
      if (within(canon, root)) return canon;
      return std::unexpected(escapes(requested));
    }
  }
  if (lossy_path_text(joined).find("..") != std::string::npos) {
    return std::unexpected(quoted("SECURITY: path traversal detected: '", requested));
  }
  if (!within(joined, root)) return std::unexpected(escapes(requested));
  if (!has_nul(requested)) {
    // The file is missing, but directories on the way may be links: the
    // existing part, resolved, must stay inside the resolved base.
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) real_root = root;
    fs::path real = fs::weakly_canonical(joined, ec);
    if (ec || !within(real, real_root)) return std::unexpected(escapes(requested));
  }
  return joined;
}

std::expected<void, std::string> check_file_size(const std::filesystem::path& path) {
  if (has_nul(path.native())) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MAX_CONFINED_FILE_BYTES) {
    std::string msg = "SECURITY: file too large (";
    msg += std::to_string(size);
    msg += " bytes, max 10485760)";
    return std::unexpected(std::move(msg));
  }
  return {};
}

std::string fmt_io_err(const FileError& error, std::string_view requested) {
  std::string out;
  if (error.code == ENOENT) {
    out = "file not found: ";
  } else if (error.code == EACCES || error.code == EPERM) {
    out = "permission denied: ";
  } else {
    return error.message();
  }
  out.append(requested);
  return out;
}

std::expected<ConfinedText, std::string> read_confined_text(std::string_view base,
                                                           std::string_view requested) {
  auto path = jail_path(base, requested);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto size = check_file_size(*path); !size) return std::unexpected(std::move(size.error()));
  // The bound also covers a file that grew after the size check.
  auto text = read_text_file(path->native(), MAX_CONFINED_FILE_BYTES);
  if (!text) return std::unexpected(fmt_io_err(text.error(), requested));
  return ConfinedText{std::move(*path), std::move(*text)};
}

std::expected<std::filesystem::path, std::string> confine_package_path(
    const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty()) return std::unexpected(std::string("SECURITY: empty package path"));
  if (relative[0] == '/' || relative[0] == '\\') {
    return std::unexpected(quoted("SECURITY: rooted package paths are not allowed: '", relative));
  }
  if (has_nul(relative)) {
    return std::unexpected(std::string("SECURITY: package path contains a NUL byte"));
  }
  const fs::path rel(relative);
  for (const fs::path& part : rel) {
    if (part.native() == "..") {
      return std::unexpected(quoted("SECURITY: package path traversal detected: '", relative));
    }
  }
  // Links are followed for whatever part of the path exists, whether or not
  // the target itself does.
  std::error_code ec;
  const fs::path root_text = root.empty() ? fs::path(".") : root;
  fs::path real_root = fs::weakly_canonical(root_text, ec);
  if (ec) real_root = root_text;
  fs::path real = fs::weakly_canonical(real_root / rel, ec);
  if (ec || !within(real, real_root)) {
    return std::unexpected(
        quoted("SECURITY: package path escapes packages directory: '", relative));
  }
  return root / rel;
}

}  // namespace kivo
