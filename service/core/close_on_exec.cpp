/*
 * Walks the process's descriptor list in /proc and adds FD_CLOEXEC to those above standard error
 * that lack it; if the list cannot be opened, nothing is changed.
 */
#include "core/close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>

namespace calvendra::service::core {

void mark_descriptors_close_on_exec() {
    DIR *listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return;
    }
    const int own = dirfd(listing);
    while (const dirent *entry = readdir(listing)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which hold no number, and the listing's own descriptor.
        if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) {
            continue;
        }
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
    closedir(listing);
}

}  // namespace calvendra::service::core
