#pragma once

// An nqcat process with its standard input and output in a test's hands, and the wait for a
// peer's port, for the tests that drive nqcat as a script would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Waits until some process holds the port (our own bind then fails), so that a peer started
// next finds it listening.
inline bool waitUntilBound(int port, int type = SOCK_DGRAM,
                           std::chrono::milliseconds within = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        const int fd = ::socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool taken = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0;
        ::close(fd);
        if (taken)
            return true;
        ::usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The nqcat that tst_nqcat.cpp drives: this build's unless a test program says otherwise, the
// signal that asks it to stop (SIGTERM; a program under Wine has only SIGINT, its Ctrl+C),
// whether it sets its terminal raw before it reads keys (Wine's console does; keys typed before
// that are cooked by the terminal, an Enter arriving as a line feed), and how long a run that
// should end may take to end. Under Wine that is mostly Wine's own start: a program that stops
// at its arguments takes 0.15 s on an idle machine but up to 2 s on a busy one.
struct NqcatUnderTest {
    std::vector<std::string> command;
    int stop = SIGTERM;
    bool rawTerminal = false;
    std::chrono::milliseconds exitWithin = std::chrono::seconds(3);
};

inline NqcatUnderTest &nqcatUnderTest()
{
    static NqcatUnderTest underTest{{NQCAT_PATH}, SIGTERM, false};
    return underTest;
}

class NqcatProcess {
public:
    // command: the program to start (with whatever runs it in front, such as Wine's loader);
    // args: nqcat's arguments; errorsToo: its standard error goes into the same pipe as its
    // output, so a test reads complaints in their order among the lines.
    NqcatProcess(std::vector<std::string> command, const std::vector<std::string> &args,
                 bool errorsToo = false)
    {
        command.insert(command.end(), args.begin(), args.end());
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (errorsToo)
                ::dup2(out[1], STDERR_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char *> argv;
            for (auto &a : command)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~NqcatProcess()
    {
        closeInput();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }
    NqcatProcess(const NqcatProcess &) = delete;
    NqcatProcess &operator=(const NqcatProcess &) = delete;

    void write(const std::string &data)
    {
        [[maybe_unused]] auto n = ::write(stdin_, data.data(), data.size());
    }
    void writeLine(const std::string &line) { write(line + "\n"); }
    void closeInput()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }
    // The next output line, or "(timeout)".
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(8))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "(timeout)";
            char chunk[1024];
            const auto n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0)
                return "(end)";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    // Exit status, or -1 when the process did not end in time.
    int exitStatus(std::chrono::milliseconds timeout = nqcatUnderTest().exitWithin)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            ::usleep(5000);
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    std::string buffer_;
};
