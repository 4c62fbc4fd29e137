#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Where the limits of a process's control groups are read: the processor quota, the memory limit.
namespace velmarin::app {

// One control group whose limits bind a process.
struct CgroupDirectory {
    std::filesystem::path dir;  // where its files are
    bool v2 = false;            // the unified hierarchy; else v1's hierarchy of the controller
};

// The control groups that bind the process whose /proc directory this is (/proc/self,
// /proc/<pid>): its own and every one above it up to the top of the mount, in the unified (v2)
// hierarchy and in v1's hierarchy that holds `controller` ("cpu", "memory"), own first. A limit
// binds every group below it, so the process is held by the tightest of them. Empty when none
// can be read.
std::vector<CgroupDirectory> cgroups_of(const std::filesystem::path& proc,
                                        std::string_view controller);

// The first line of a control group's file; empty when it cannot be read.
std::string first_line(const std::filesystem::path& file);

}  // namespace velmarin::app
