// Tables written row by row: a temporary beside the path, renamed into place
// when complete.
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes to a temporary named after the path, process and thread, then on close syncs it and puts
// it in place of the target. diag_file_open zeroes the DiagFile first, so after any failure d->f
// is null and diag_file_close returns 0 at once. Both return 1 on success; open leaves its reason
// in why.
int diag_file_open(DiagFile* d, const char* path, size_t buf, char* why, size_t n) {
    memset(d, 0, sizeof *d);
    struct stat st;
    if (!path || !path[0]) {
        snprintf(why, n, "no path");
        return 0;
    }
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        snprintf(why, n, "%s exists and is not a regular file", path);
        return 0;
    }
    if ((size_t)snprintf(d->path, sizeof d->path, "%s", path) >= sizeof d->path ||
        (size_t)snprintf(d->tmp, sizeof d->tmp, "%s.%u.%u.tmp", path, plat_process_id(), plat_thread_id()) >=
            sizeof d->tmp) {
        snprintf(why, n, "the path is too long");
        return 0;
    }
    unlink(d->tmp);  // a leftover of this very thread id
    int fd = open(d->tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        snprintf(why, n, "%s", strerror(errno));
        return 0;
    }
    d->f = fdopen(fd, "w");
    if (!d->f) {
        close(fd);
        unlink(d->tmp);
        snprintf(why, n, "%s", strerror(errno));
        return 0;
    }
    if (buf)
        setvbuf(d->f, nullptr, _IOFBF, buf);
    return 1;
}

int diag_file_close(DiagFile* d) {
    if (!d->f)
        return 0;
    int ok = plat_file_sync(d->f);
    // The stream is closed even when the sync failed, and either failure counts.
    ok &= fclose(d->f) == 0;
    d->f = nullptr;
    // After a failed sync or close the replace is not tried, so an existing target keeps its
    // contents.
    if (!ok || !plat_file_replace(d->tmp, d->path)) {
        unlink(d->tmp);
        return 0;
    }
    return 1;
}
