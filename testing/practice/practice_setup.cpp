// VELMARIN_DB_KEY=<hex> velmarin-practice-setup DATA_DIR CA_FILE
// Makes DATA_DIR a practice server's data directory whose workstations can enrol (an
// administrator's password stored, the deployment made), writes the deployment's authority to
// CA_FILE for clients to trust, and prints the enrolment code: what a script needs to start the
// server over TLS and enrol workstations the way they do.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"

int main(int argc, char** argv) {
    const char* key = std::getenv("VELMARIN_DB_KEY");
    if (argc != 3 || key == nullptr) {
        std::cerr << "usage: VELMARIN_DB_KEY=<hex> velmarin-practice-setup DATA_DIR CA_FILE\n";
        return 2;
    }
    auto store = velmarin::infra::open_store(argv[1], key);
    if (!store) {
        std::cerr << "the store cannot be opened: " << to_string(store.error()) << "\n";
        return 1;
    }
    // Nothing is enrolled before the server has an administrator.
    velmarin::infra::AdminPasswordStore password(*store,
                                                 std::make_shared<velmarin::app::SystemClock>());
    if (!password.set("a long enough password")) {
        std::cerr << "the administrator's password cannot be stored\n";
        return 1;
    }
    auto deployment =
        velmarin::infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
    if (!deployment) {
        std::cerr << "the deployment cannot be made\n";
        return 1;
    }
    std::ofstream(argv[2]) << (*deployment)->ca_certificate();
    std::cout << (*deployment)->enrolment_code() << "\n";
    return 0;
}
