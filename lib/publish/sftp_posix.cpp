#include "publishstep.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv {

namespace {

// A path in sftp's batch syntax: quoted, with its quotes and backslashes escaped.
std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// A temporary file without a name: unlinked at once, so that nothing is left in the temporary
// folder when the program is killed mid-publish. sftp reaches it as /dev/fd/N.
struct TempFile {
    int fd = -1;
    TempFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string path = std::string(dir && *dir ? dir : "/tmp") + "/orvanta-publish-XXXXXX";
        const int made = mkostemp(path.data(), O_CLOEXEC);
        if (made < 0)
            return;
        ::unlink(path.c_str());
        // Above the numbers the child is given: a dup2 onto 3 must not overwrite the other file.
        fd = ::fcntl(made, F_DUPFD_CLOEXEC, 10);
        ::close(made);
    }
    ~TempFile() {
        if (fd >= 0)
            ::close(fd);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

// Where sftp finds the picture and its batch: the descriptors they are given in the child.
constexpr int kPictureFd = 3;
constexpr int kBatchFd = 4;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What sftp said on standard error, as one line: its lines joined, carriage returns dropped.
std::string said(int fd) {
    std::string text, out;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = text.find('\n', from);
        if (to == std::string::npos)
            to = text.size();
        std::string line = text.substr(from, to - from);
        std::erase(line, '\r');
        if (!line.empty())
            out += (out.empty() ? "" : "; ") + line;
        from = to + 1;
    }
    return out.substr(0, 400);
}

} // namespace

// OpenSSH's own sftp client does the upload and the rename: its "rename" asks the server for
// posix-rename@openssh.com, which replaces the target in one step. libcurl and libssh2 send
// only the plain rename, which OpenSSH refuses over an existing file. The client also brings
// what the user has set up for ssh: ssh-agent, ~/.ssh's keys and config, known_hosts.
std::string publishBySftp(const Destination& d, const PublishSettings& settings,
                          std::string_view bytes, std::stop_token stop) {
    TempFile picture, batch, errors;
    if (picture.fd < 0 || batch.fd < 0 || errors.fd < 0 || !writeAll(picture.fd, bytes))
        return "cannot write a temporary file for sftp";

    // sftp:// paths start at the server's root, "/~/" at the login folder, as in curl.
    std::string folder = d.folder();
    if (folder.starts_with("/~/"))
        folder = folder.substr(3);
    const std::string temporary = folder + d.temporaryName();
    // A file, not a pipe to sftp's input: a client that ended early cannot raise SIGPIPE here.
    const std::string picturePath = "/dev/fd/" + std::to_string(kPictureFd);
    if (!writeAll(batch.fd, "put " + quoted(picturePath) + " " + quoted(temporary) + "\nrename " +
                                quoted(temporary) + " " + quoted(folder + d.name()) + "\n"))
        return "cannot write a temporary file for sftp";

    std::vector<std::string> args{"sftp",
                                  "-b",
                                  "/dev/fd/" + std::to_string(kBatchFd),
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "StrictHostKeyChecking=yes",
                                  "-o",
                                  "ConnectTimeout=" + std::to_string(settings.connectSeconds),
                                  "-o",
                                  "ServerAliveInterval=5",
                                  "-o",
                                  "ServerAliveCountMax=" +
                                      std::to_string(std::max(1, settings.silentSeconds / 5))};
    if (!settings.sshKnownHosts.empty()) {
        args.push_back("-o");
        args.push_back("UserKnownHostsFile=" + settings.sshKnownHosts);
    }
    if (!d.port.empty()) {
        args.push_back("-P");
        args.push_back(d.port);
    }
    args.push_back("--");
    args.push_back(d.user.empty() ? d.host : d.user + "@" + d.host);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors.fd, 2);
    posix_spawn_file_actions_adddup2(&actions, picture.fd, kPictureFd);
    posix_spawn_file_actions_adddup2(&actions, batch.fd, kBatchFd);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "sftp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return "cannot start OpenSSH's sftp (is openssh-client installed?)";

    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (stop.stop_requested()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "stopped";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    const std::string why = said(errors.fd);
    return why.empty() ? "sftp failed" : why;
}

} // namespace orv
