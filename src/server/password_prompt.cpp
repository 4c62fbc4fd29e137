/*
 * Asks for a password on the controlling terminal and returns the typed line without its ending.
 * It opens `/dev/tty`, so redirected standard streams do not matter. `EchoOff` covers the time
 * echo is off: it shares the saved settings with the signal handler through `g_saved` and `g_tty`,
 * and puts everything back on each way out of the scope.
 */
#include "server/password_prompt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace velmarin::server {

namespace {

// What an interrupt at the prompt needs to put the terminal back; one prompt at a time.
std::atomic<int> g_tty{-1};
termios g_saved{};

// Restoring the default action before raising makes the process end by the same signal, so whoever
// waits for it sees the true cause.
void restore_and_reraise(int signal) {
    const int fd = g_tty.load();
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &g_saved);
        static constexpr char kNewline = '\n';
        (void)!::write(fd, &kNewline, 1);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

// Restores the terminal and the signal handlers when the prompt ends.
class EchoOff {
  public:
    EchoOff(int fd, const termios& saved) : fd_(fd) {
        g_saved = saved;
        // Stored after `g_saved` and before the handlers are installed, because the handler trusts
        // `g_saved` once it sees a descriptor.
        g_tty.store(fd);
        struct sigaction action {};
        action.sa_handler = restore_and_reraise;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &action, &previous_[i]);
        }
    }
    ~EchoOff() {
        ::tcsetattr(fd_, TCSANOW, &g_saved);
        // From here a late signal skips the terminal, which is already restored, and still ends
        // the process.
        g_tty.store(-1);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &previous_[i], nullptr);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    int fd_;
    std::array<struct sigaction, 4> previous_{};
};

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A write may take only part of the text or be interrupted, so it goes on until nothing is left.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

std::expected<std::string, std::error_code> prompt_password(std::string_view prompt) {
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0) {
        return std::unexpected(last_error());
    }
    termios saved{};
    if (::tcgetattr(tty.get(), &saved) != 0) {
        return std::unexpected(last_error());
    }
    std::string line;
    {
        // Declared after `tty`, so the settings are restored while the descriptor is still open.
        EchoOff quiet(tty.get(), saved);
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still echoes the newline, so the cursor moves on when Enter is pressed.
        silent.c_lflag |= ECHONL;
        // Echo goes off before the prompt shows, so nothing typed in answer to it is echoed or
        // thrown away by the switch.
        if (::tcsetattr(tty.get(), TCSAFLUSH, &silent) != 0) {
            // The error is captured before the destructors run, so their calls cannot overwrite
            // `errno`.
            return std::unexpected(last_error());
        }
        if (!write_all(tty.get(), prompt)) {
            return std::unexpected(last_error());
        }
        for (;;) {
            char c = 0;
            const ssize_t got = ::read(tty.get(), &c, 1);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(last_error());
            }
            // End of input finishes the line just as a newline does, so an empty password is a
            // possible result and not an error.
            if (got == 0 || c == '\n') {
                break;
            }
            line += c;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace velmarin::server
