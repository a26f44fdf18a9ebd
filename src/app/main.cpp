#include "app/lib.hpp"

#include <sys/resource.h>

int main() {
    // The soft limit on open files is often far below what the system allows; the
    // video server's clients and the application's own files share it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return trelvo_lib::run();
}
