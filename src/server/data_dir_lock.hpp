#pragma once

#include <filesystem>

namespace velmarin::server {

// The exclusive lock of one practice server on its data directory. Two servers on one directory
// would serve one database, one relay and one setup code to two sets of workstations that cannot
// reach each other. The lock is held until the process ends; the kernel lets go of it at any
// exit, a crash included, so no stale lock is ever left to clear by hand.
class DataDirLock {
  public:
    // Takes the lock on "server.lock" in the data directory (made when missing) and writes this
    // process's id into the file. Throws a StartupError naming the holder when another server has
    // it, and one naming the file and the operation when the file cannot be used.
    static DataDirLock take(const std::filesystem::path& data_dir);

    ~DataDirLock();
    DataDirLock(DataDirLock&& other) noexcept;
    DataDirLock& operator=(DataDirLock&& other) = delete;
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

  private:
    explicit DataDirLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace velmarin::server
