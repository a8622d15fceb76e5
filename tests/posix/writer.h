// writer.h: another process that holds a file open for writing, for the tests of the layer's
// share-mode emulation, and a check that the file system under test can show such a writer.
#pragma once

#include <string>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// Whether a read lease can be taken in directory; the layer can only see writers where it can.
// When it cannot, *why says so, for the test to skip with.
inline bool LeasesWorkIn(const std::string &directory, std::string *why)
{
    std::string probe = directory + "/lease-probe";
    int fd = open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot create " + probe;
        return false;
    }
    bool works = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    int error = errno;
    if (works)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    unlink(probe.c_str());
    if (!works)
        *why = std::string("read leases are not available here: ") + strerror(error);
    return works;
}

// A child process that opens path for writing and keeps it open until Stop.
struct OtherWriter {
    pid_t pid = -1;
    int release = -1; // closing it lets the child end

    bool Start(const std::string &path)
    {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            int fd = open(path.c_str(), O_WRONLY);
            char status = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &status, 1) != 1)
                _exit(1);
            char ignored;
            while (read(hold[0], &ignored, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char status = 'n';
        bool ok = pid > 0 && read(ready[0], &status, 1) == 1 && status == 'y';
        close(ready[0]);
        return ok;
    }

    void Stop()
    {
        if (release >= 0)
            close(release);
        release = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }

    ~OtherWriter() { Stop(); }
};
