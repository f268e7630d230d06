// Running the tool programs from tests: the simulator program in the
// background, the CLI to completion with its output captured.
#ifndef PKM_TESTS_TOOLS_TOOLPROCESS_H
#define PKM_TESTS_TOOLS_TOOLPROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pkm::test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string s = read_text(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A scratch folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/pkm-tools-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~ScratchDir() {
        const std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// In a forked child: replaces it with `program args...`, or exits 127.
[[noreturn]] inline void exec_program(const std::string& program,
                                      const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

struct RunResult {
    int exit = -1;
    std::string out, err;
};

// Runs `program args...` to completion, feeding `input` to its standard
// input; extra_env entries ("NAME=value", or "NAME" to unset) apply to the
// child only.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input = "",
                             const std::vector<std::string>& extra_env = {}) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        for (const std::string& e : extra_env) {
            const std::size_t eq = e.find('=');
            if (eq == std::string::npos)
                ::unsetenv(e.c_str());
            else
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        exec_program(program, args);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Small inputs only: they fit the pipe, so writing first cannot block.
    if (!input.empty() && ::write(in_pipe[1], input.data(), input.size()) < 0) {
    }
    ::close(in_pipe[1]);
    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// pkmifare232-sim in the background, its stdout and stderr in files.
class SimProcess {
public:
    // With `with_stdin`, the program's standard input is a pipe fed by send().
    SimProcess(const std::string& program, const std::vector<std::string>& args,
               bool with_stdin = false) {
        out_ = scratch_.file("sim.out");
        err_ = scratch_.file("sim.err");
        int in_pipe[2] = {-1, -1};
        if (with_stdin && ::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            const int in = with_stdin ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            if (with_stdin) ::close(in_pipe[1]);
            ::dup2(out, 1);
            ::dup2(err, 2);
            exec_program(program, args);
        }
        if (with_stdin) {
            ::close(in_pipe[0]);
            stdin_ = in_pipe[1];
        }
    }
    ~SimProcess() {
        if (pid_ > 0) stop(SIGTERM);  // clean shutdown: no folder left behind
        if (stdin_ >= 0) ::close(stdin_);
    }

    // Sends one control line and waits (up to 5 s) for the answer line that
    // follows it on standard output; returns that answer.
    std::string send(const std::string& line) {
        const std::size_t before = read_text(out_).size();
        const std::string text = line + "\n";
        if (::write(stdin_, text.data(), text.size()) < 0) return {};
        for (int i = 0; i < 500; ++i) {
            const std::string out = read_text(out_);
            if (out.size() > before && out.back() == '\n')
                return out.substr(before, out.size() - before - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // Waits for the first line ("PKMIFARE232_PORT_DIR=... PKMIFARE232_PORT=N")
    // and returns it; empty when the program ended or 10 s passed.
    std::string wait_ready() {
        for (int i = 0; i < 1000; ++i) {
            const std::string text = read_text(out_);
            if (const std::size_t nl = text.find('\n'); nl != std::string::npos) {
                first_line_ = text.substr(0, nl);
                const std::string key = "PKMIFARE232_PORT_DIR=";
                const std::size_t at = first_line_.find(key);
                const std::size_t end = first_line_.find(' ', at);
                if (at != std::string::npos)
                    port_dir_ = first_line_.substr(at + key.size(), end - at - key.size());
                return first_line_;
            }
            if (exited()) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // Sends `sig` and waits (up to 10 s) for the exit; returns the exit
    // status, or 128 + signal when killed by one.
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        for (int i = 0; i < 1000 && !exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            status_ = -1;
        }
        return status_;
    }

    bool exited() {
        if (pid_ <= 0) return true;
        int status;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    const std::string& port_dir() const { return port_dir_; }
    const std::string& first_line() const { return first_line_; }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }
    pid_t pid() const { return pid_; }

private:
    ScratchDir scratch_;
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
    int stdin_ = -1;
    std::string first_line_, port_dir_;
};

}  // namespace pkm::test

#endif
