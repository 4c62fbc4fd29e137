#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "asr_whisper/ffi.hpp"
#include "infra/transfer.hpp"
#include "server/error_chain.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "server/front_door/memory_return.hpp"
#include "server/logging.hpp"
#include "server/options.hpp"
#include "server/panic_hook.hpp"
#include "server/run.hpp"
#include "server/secrets.hpp"

namespace {

// Standard input, output and error exist from here on, so no file the server opens later lands on
// descriptor 0, 1 or 2 by accident.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

// Every connection holds a descriptor, and the default soft limit (often 1024) is far below what
// the system allows this process; a busy server would otherwise run out long before it need.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
        return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY) {
        // The kernel's own ceiling stands where the hard limit names none.
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        rlim_t ceiling = 0;
        if (nr_open >> ceiling && ceiling > 0) {
            limit.rlim_cur = ceiling;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
}

void write_all(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        auto n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) {
            return;
        }
        rest.remove_prefix(std::size_t(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmarin::server;
    ensure_standard_streams();
    raise_descriptor_limit();
    MemoryReturn::bound_arena_ends();
    read_transport_in_pieces();
    velmarin::asr::let_compute_threads_sleep();
    ::signal(SIGPIPE, SIG_IGN);
    auto secrets = take_process_secrets();
    init_logging();
    install_panic_hook();

    std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = parse_command_line(arguments, process_environment());
    if (auto* exit = std::get_if<Exit>(&parsed)) {
        write_all(exit->status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit->text);
        return exit->status;
    }

    int status = 0;
    try {
        std::stop_source service_stop;
        run(std::move(std::get<Args>(parsed)), std::move(secrets), service_stop.get_token());
    } catch (const std::exception& error) {
        write_all(STDERR_FILENO, format_error_chain(error));
        status = 1;
    } catch (...) {
        write_all(STDERR_FILENO, "Error: an unknown failure\n");
        status = 1;
    }
    // The last lines, the stop reason among them, belong in the file too.
    flush_logs(std::chrono::seconds(2));
    return status;
}
