// `kivsig keygen`: a new P-256 key pair in two PEM files, the private key readable by its owner
// only from the moment it exists. Each file is written whole under a temporary name in its own
// folder and then put in place in one step, so a failure leaves no half-written file and, without
// --force, no existing file is ever replaced.
#include <fcntl.h>
#include <libgen.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codec/keygen.h"
#include "tool/explain.h"  // quoted
#include "tool/tool.h"

namespace kivsig_tool {

const char keygen_usage[] =
    "\tkeygen: %s keygen [--force] PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
    "\t\tmakes a P-256 key pair: the private key as unencrypted PKCS#8 PEM (mode 0600), the\n"
    "\t\tpublic key as SubjectPublicKeyInfo PEM; existing files are kept\n"
    "\t\t--force                 replace existing files\n";

namespace {

constexpr mode_t private_mode = 0600;  // the owner alone, from creation on
constexpr mode_t public_mode = 0644;   // less the process's umask, as for any new file

// folder_of returns the folder part of `path` ("." for a bare name).
std::string folder_of(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return dirname(copy.data());
}

std::string base_of(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return basename(copy.data());
}

// place_of returns where `path` would be created, its folder resolved (symbolic links, "." and
// ".."), or the path as given when the folder cannot be resolved.
std::string place_of(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(folder_of(path).c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + "/" + base_of(path);
}

// temp_file is a file being written under a temporary name in the folder of its final path. The
// name is removed when the object goes, so on every path out the temporary file disappears; once
// the file was put in place, only the temporary name goes, not the file.
class temp_file {
 public:
  temp_file() = default;
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file() {
    fd_.reset();
    if (!name_.empty()) unlink(name_.c_str());
  }

  // create makes a new file with `mode` (less the umask) under an unused name in the folder of
  // `final_path`. O_EXCL makes sure the file is new, so its mode is the one given from the start,
  // and O_NOFOLLOW that no link planted under that name is followed. Returns an empty text, or
  // what went wrong.
  std::string create(const std::string& final_path, mode_t mode) {
    const std::string folder = folder_of(final_path);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      // O_EXCL keeps a guessed name harmless; random names keep it from being taken in advance.
      unsigned long long r = 0;
      if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        r = (static_cast<unsigned long long>(getpid()) << 32) ^
            static_cast<unsigned long long>(time(nullptr)) ^ attempt;
      }
      char suffix[17];
      std::snprintf(suffix, sizeof suffix, "%016llx", r);
      const std::string name = folder + "/.kivsig-keygen-" + suffix;
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        name_ = name;
        return std::string();
      }
      if (errno != EEXIST) {
        return "cannot create a file in " + quoted(folder) + ": " + std::strerror(errno);
      }
    }
    return "cannot find an unused temporary name in " + quoted(folder);
  }

  // write_all writes `text`, makes it reach the disk and closes the file. Returns an empty text, or
  // what went wrong.
  std::string write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string("cannot write: ") + std::strerror(errno);
      done += static_cast<size_t>(n);
    }
    if (fsync(fd_.get()) != 0) return std::string("cannot write: ") + std::strerror(errno);
    if (!fd_.close_checked()) return std::string("cannot write: ") + std::strerror(errno);
    return std::string();
  }

  // place gives the file its final name. Without `replace` that name must be free: link() fails
  // when it exists, so no file is ever replaced, even one made a moment ago by someone else (where
  // a folder takes no hard links, rename with RENAME_NOREPLACE does the same). With `replace` an
  // existing file (or symbolic link, not what it points to) is replaced in one step. Returns an
  // empty text, or what went wrong; `exists` tells that the name was taken.
  std::string place(const std::string& final_path, bool replace, bool& exists) {
    exists = false;
    int result = 0;
    bool renamed = replace;
    if (replace) {
      result = rename(name_.c_str(), final_path.c_str());
    } else {
      result = link(name_.c_str(), final_path.c_str());
      if (result != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)) {
        renamed = true;
        result = renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE);
      }
    }
    if (result != 0) {
      exists = errno == EEXIST;
      return std::strerror(errno);
    }
    // A renamed file has left its temporary name, which must then not be removed: by now it could
    // name someone else's file.
    if (renamed) name_.clear();
    sync_folder(final_path);
    return std::string();
  }

 private:
  // sync_folder makes the new name in the folder of `path` reach the disk; a folder that cannot be
  // synced is no failure of the key pair.
  static void sync_folder(const std::string& path) {
    unique_fd folder(open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) fsync(folder.get());
  }

  unique_fd fd_;
  std::string name_;
};

// key_file is one of the two files to write.
struct key_file {
  const char* what;  // "private key" or "public key"
  std::string path;
  mode_t mode;
};

// existing_problem says why `path` cannot be written as asked: it exists and `force` is not given,
// or it is a folder. Empty when it can be.
std::string existing_problem(const key_file& file, bool force) {
  struct stat st {};
  if (lstat(file.path.c_str(), &st) != 0) {
    if (!file.path.empty() && file.path.back() == '/') return "names a folder, not a file";
    return std::string();
  }
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (!force) return "exists; give --force to replace it";
  return std::string();
}

// pem_secret holds the private key text and wipes it when it goes.
struct pem_secret {
  std::string text;
  pem_secret() = default;
  pem_secret(const pem_secret&) = delete;
  pem_secret& operator=(const pem_secret&) = delete;
  ~pem_secret() { kivsig::wipe_text(text); }
};

int failed(const std::string& message) {
  say_error("kivsig keygen: " + message);
  return exit_failed;
}

}  // namespace

int cmd_keygen(int argc, char** argv) {
  bool force = false;
  bool options_done = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--help" || arg == "-h")) {
      const std::string text = "usage:\n" + usage_for(keygen_usage);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return exit_ok;
    } else if (!options_done && arg == "--force") {
      force = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return usage_error("keygen", "unknown option " + quoted(arg), keygen_usage);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    return usage_error("keygen", "two files are needed, PRIVATE_KEY_FILE and PUBLIC_KEY_FILE",
                       keygen_usage);
  }
  for (const std::string& path : paths) {
    if (path.empty() || path == "-") {
      return usage_error("keygen", "a key file needs a name, not " + quoted(path), keygen_usage);
    }
  }
  if (paths[0] == paths[1] || place_of(paths[0]) == place_of(paths[1])) {
    return usage_error("keygen", "the private and the public key need two different files",
                       keygen_usage);
  }
  const key_file files[] = {{"private key", paths[0], private_mode},
                            {"public key", paths[1], public_mode}};

  // Everything that can be refused is refused before a key is made or a file touched.
  for (const key_file& file : files) {
    const std::string problem = existing_problem(file, force);
    if (!problem.empty()) return failed(quoted(file.path) + " " + problem);
  }

  pem_secret private_pem;
  std::string public_pem;
  if (kivsig::make_p256_pair(private_pem.text, public_pem) != 0) {
    return failed("OpenSSL could not make a P-256 key pair");
  }
  const std::string* texts[] = {&private_pem.text, &public_pem};

  // Both files are written whole before either is put in place.
  temp_file temps[2];
  for (int i = 0; i < 2; ++i) {
    std::string problem = temps[i].create(files[i].path, files[i].mode);
    if (problem.empty()) problem = temps[i].write_all(*texts[i]);
    if (!problem.empty())
      return failed(files[i].what + std::string(" ") + quoted(files[i].path) + ": " + problem);
  }
  for (int i = 0; i < 2; ++i) {
    bool exists = false;
    const std::string problem = temps[i].place(files[i].path, force, exists);
    if (problem.empty()) continue;
    // The private key put in place a moment ago has no public key beside it: it goes again, so
    // that no lone or mismatched half of a pair is left.
    if (i == 1) unlink(files[0].path.c_str());
    if (exists) return failed(quoted(files[i].path) + " exists; give --force to replace it");
    return failed("cannot write the " + std::string(files[i].what) + " " + quoted(files[i].path) +
                  ": " + problem);
  }
  say("wrote the private key to " + quoted(files[0].path) + " (PKCS#8 PEM, mode 0600)");
  say("wrote the public key to " + quoted(files[1].path) + " (SubjectPublicKeyInfo PEM)");
  return exit_ok;
}

}  // namespace kivsig_tool
