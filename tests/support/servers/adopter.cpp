// A stand-in for a per-user service manager: a subreaper that adopts the
// program it starts. The program is started through a middle process that
// exits at once, so its parent is this process, neither init nor whoever
// started this one, exactly as an orphan's parent is on a desktop whose
// service manager adopts orphans. Prints the program's process id on a line,
// then reaps children until none is left.
//   adopter PROGRAM [ARGS...]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: adopter PROGRAM [ARGS...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 3;
    pid_t middle = ::fork();
    if (middle < 0) return 4;
    if (middle == 0) {
        pid_t program = ::fork();
        if (program < 0) ::_exit(4);
        if (program == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execv(argv[1], argv + 1);
            ::_exit(127);
        }
        std::printf("%d\n", static_cast<int>(program));
        std::fflush(stdout);
        ::_exit(0);
    }
    std::fclose(stdout);
    for (;;) {
        int status = 0;
        if (::wait(&status) < 0 && errno == ECHILD) return 0;
    }
}
