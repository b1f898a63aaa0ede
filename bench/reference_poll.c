/* The least a host does for the idle status poll: the status command (75 17) once a second on
 * the pump's port, its 17-byte answer read back. What bench/poll-instructions.sh measures the
 * programs' poll against. Usage: bench_reference_poll DEVICE [polls] */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    struct termios raw;
    if (fd < 0 || tcgetattr(fd, &raw) != 0)
        return 1;
    cfmakeraw(&raw);
    cfsetspeed(&raw, B115200);
    tcsetattr(fd, TCSANOW, &raw);
    const unsigned char status[2] = {0x75, 0x17};
    for (int n = 0, polls = argc > 2 ? atoi(argv[2]) : 1000000; n < polls; ++n) {
        unsigned char answer[17];
        int got = 0;
        if (write(fd, status, 2) != 2)
            return 1;
        struct pollfd wait = {fd, POLLIN, 0};
        while (got < 17 && poll(&wait, 1, 500) > 0) {
            const ssize_t r = read(fd, answer + got, sizeof answer - (size_t)got);
            if (r <= 0)
                return 1;
            got += (int)r;
        }
        const struct timespec second = {1, 0};
        nanosleep(&second, NULL);
    }
    return 0;
}
